#pragma once
// Failures travel as values: an error is a short fixed text, the empty text means none.
#include <string>
#include <utility>

namespace vesk {

struct Error {
    std::string text;  // empty: no error

    explicit operator bool() const { return !text.empty(); }
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace vesk
