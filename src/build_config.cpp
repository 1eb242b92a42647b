#include "build_config.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "json/read.h"
#include "json/write.h"
#include "planner/plan.h"
#include "planner/settings.h"

namespace vesk {

Error buildConfig(std::FILE* in, std::FILE* out) {
    std::string input;
    input.resize(inputLimit);
    std::size_t filled = 0;
    while (filled < input.size()) {
        std::size_t got = std::fread(input.data() + filled, 1, input.size() - filled, in);
        if (got == 0) break;
        filled += got;
    }
    if (std::ferror(in)) return fail(std::string("read standard input: ") + std::strerror(errno));
    input.resize(filled);

    json::Arena arena;
    json::Value root;
    if (Error e = json::read(input, arena, root)) return e;
    planner::BuildInput request;
    if (Error e = planner::decodeBuildInput(root, request)) return e;

    json::Value document;
    if (Error e = planner::Build(arena, request.Source, std::move(request.Settings), document)) return e;

    std::string text;
    text.reserve(input.size() + input.size() / 4 + 4096);
    json::write(document, text, json::Html::keep);
    text += '\n';
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        return fail(std::string("write standard output: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace vesk
