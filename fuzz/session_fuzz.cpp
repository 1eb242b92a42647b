// A trusted session fed any bytes as request lines. Every line gets exactly one
// reply: one line of JSON, an object with a boolean "ok" (and the texts "error" and
// "reason" when it is false), with "<", ">" and "&" escaped. Nothing ends the session
// early (the inputs stay far below the 8 MiB line limit), and nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "check.h"
#include "core/core.h"
#include "json/read.h"
#include "service/server.h"
#include "sets/files.h"

using namespace vesk;

namespace {

// The service's records over a scratch folder. The core executable does not exist,
// so a connect that gets as far as the start fails there; the rule-set check
// refuses every file, so uploads never start a process.
service::server& records() {
    static const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                              ("vesk-session-fuzz-" + std::to_string(::getpid()));
    static auto* core = core::newCore((home / "no-core").string()).release();
    static auto* store = new sets::ruleSetStore{(home / "rules" / "sets").string(),
                                                [](const std::string&) {
                                                    return sets::checkResult{fail("refused"), {}, {}};
                                                },
                                                {}};
    static auto* s = new service::server{home.string(), true, *core, *store};
    return *s;
}

std::size_t linesIn(std::string_view input) {
    std::size_t lines = 0;
    for (char c : input) lines += c == '\n';
    if (!input.empty() && input.back() != '\n') ++lines;  // a last line without a line end
    return lines;
}

void checkReply(std::string_view reply) {
    fuzz::check(!reply.empty(), "a reply is not empty");
    fuzz::check(reply.find_first_of("<>&") == std::string_view::npos, "markup is escaped");
    json::Arena arena;
    json::Value value;
    fuzz::check(!json::read(reply, arena, value), "a reply reads back");
    fuzz::check(value.isObject(), "a reply is an object");
    const json::Value* ok = json::find(value, "ok");
    fuzz::check(ok != nullptr && ok->kind == json::Kind::boolean, "a reply has a boolean ok");
    if (!ok->flag) {
        fuzz::check(json::find(value, "error") && json::find(value, "error")->isString(), "a failure has its text");
        fuzz::check(json::find(value, "reason") && json::find(value, "reason")->isString(), "a failure says why");
    }
    auto members = value.fields();
    for (std::size_t i = 1; i < members.size(); ++i)
        fuzz::check(members[i - 1].key < members[i].key, "keys are sorted and unique");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    std::string output;
    service::stream io;
    io.read = [&](char* buffer, std::size_t room, std::chrono::milliseconds) {
        // Pieces of varying size, as a pipe delivers them.
        std::size_t n = std::min({room, input.size() - at, std::size_t{1} + at % 97});
        std::copy_n(input.data() + at, n, buffer);
        at += n;
        service::readResult r;
        r.got = n;
        r.end = n == 0;
        return r;
    };
    std::size_t writes = 0;
    io.write = [&](std::string_view bytes) -> Error {
        ++writes;
        fuzz::check(bytes.size() >= 2 && bytes.back() == '\n' && bytes.find('\n') == bytes.size() - 1,
                    "each write is one whole reply line");
        output.append(bytes);
        return {};
    };
    service::session(records(), io, true);

    fuzz::check(writes == linesIn(input), "every line gets exactly one reply");
    std::size_t begin = 0;
    for (std::size_t end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1)
        checkReply(std::string_view(output).substr(begin, end - begin));
    return 0;
}
