#include "build_config.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "json/read.h"
#include "json/write.h"
#include "planner/plan.h"
#include "planner/settings.h"

namespace vesk {
namespace {

// The output goes out in pieces of this size, so a large configuration is never
// held whole beside its input.
constexpr std::size_t outputChunk = 256 * 1024;

// Decodes and plans `input` into `document`, which borrows from `input` and `arena`.
Error plan(std::string_view input, json::Arena& arena, json::Value& document) {
    json::Value root;
    if (Error e = json::read(input.substr(0, inputLimit), arena, root)) return e;
    planner::BuildInput request;
    if (Error e = planner::decodeBuildInput(root, request)) return e;
    return planner::Build(arena, request.Source, request.Settings, document);
}

}  // namespace

Error planConfig(std::string_view input, std::string& out) {
    json::Arena arena;
    json::Value document;
    if (Error e = plan(input, arena, document)) return e;
    json::write(document, out, json::Html::keep);
    out += '\n';
    return {};
}

Error buildConfig(std::FILE* in, std::FILE* out) {
    // Left uninitialised: only the pages that the input fills are ever touched.
    auto input = std::make_unique_for_overwrite<char[]>(inputLimit);
    std::size_t filled = 0;
    while (filled < inputLimit) {
        std::size_t got = std::fread(input.get() + filled, 1, inputLimit - filled, in);
        if (got == 0) break;
        filled += got;
    }
    if (std::ferror(in)) return fail(std::string("read standard input: ") + std::strerror(errno));

    json::Arena arena;
    json::Value document;
    if (Error e = plan(std::string_view(input.get(), filled), arena, document)) return e;

    auto put = [out](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
    };
    if (!json::write(document, json::Html::keep, outputChunk, put) || !put("\n") || std::fflush(out) != 0) {
        return fail(std::string("write standard output: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace vesk
