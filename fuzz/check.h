#pragma once
// What the fuzz targets share: a failed property ends the run like a crash, so the
// fuzzer keeps the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.h"
#include "json/value.h"

namespace vesk::fuzz {

[[noreturn]] inline void broken(const char* property) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

inline void check(bool holds, const char* property) {
    if (!holds) broken(property);
}

inline bool validUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = json::utf8Sequence(s + i, text.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Calls `visit(value)` for every value of the tree, without recursion (trees may be
// as deep as the reader allows).
template <class Visit>
void eachValue(const json::Value& root, Visit&& visit) {
    std::vector<const json::Value*> pending{&root};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        visit(*v);
        for (const json::Member& m : v->fields()) pending.push_back(&m.value);
        for (const json::Value& item : v->elements()) pending.push_back(&item);
    }
}

}  // namespace vesk::fuzz
