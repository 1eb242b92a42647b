// The JSON reader on any bytes, cut at the build-config input limit: it never
// crashes, its strings are valid UTF-8, and what the writer makes of its tree reads
// back to the same tree and is written again byte for byte, whole or in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "build_config.h"
#include "check.h"
#include "json/read.h"
#include "json/write.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), std::min(size, inputLimit));
    json::Arena arena;
    json::Value tree;
    if (Error e = json::read(input, arena, tree)) {
        fuzz::check(e.text.starts_with("json: "), "a reader error names the reader");
        return 0;
    }
    fuzz::eachValue(tree, [](const json::Value& v) {
        if (v.isString()) fuzz::check(fuzz::validUtf8(v.text()), "strings read are valid UTF-8");
        for (const json::Member& m : v.fields()) fuzz::check(fuzz::validUtf8(m.key), "keys read are valid UTF-8");
    });

    for (json::Html html : {json::Html::escape, json::Html::keep}) {
        std::string text;
        json::write(tree, text, html);
        fuzz::check(fuzz::validUtf8(text), "written text is valid UTF-8");
        fuzz::check(text.find_first_of("\n\r") == std::string::npos, "written text is one line");
        if (html == json::Html::escape) fuzz::check(text.find_first_of("<>&") == std::string::npos, "HTML escaped");

        json::Value again;
        fuzz::check(!json::read(text, arena, again), "written text reads back");
        fuzz::check(json::equal(tree, again), "written text reads back to the same tree");
        std::string twice;
        json::write(again, twice, html);
        fuzz::check(twice == text, "writing what was written gives the same text");

        std::string joined;
        std::size_t chunk = 1 + size % 61;
        bool done = json::write(tree, html, chunk, [&](std::string_view piece) {
            joined += piece;
            return true;
        });
        fuzz::check(done && joined == text, "written in pieces, the text is the same");
    }
    return 0;
}
