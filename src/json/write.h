#pragma once
// Writing a value tree as compact JSON text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vesk::json {

enum class Html {
    escape,  // "<", ">" and "&" become \u003c, \u003e and \u0026 (every reply and document)
    keep,    // written as they are (the build-config output only)
};

// Appends `value` to `out` as one line of compact JSON without a line end. Object
// keys come out in ascending byte order, the last member of a repeated key only;
// numbers keep their literal text; control characters, U+2028 and U+2029 are
// escaped; a byte that is not part of valid UTF-8 is written as \ufffd.
void write(const Value& value, std::string& out, Html html = Html::escape);

// Takes the written text piece by piece; false stops the writer.
using Drain = std::function<bool(std::string_view piece)>;

// Writes `value` as `write` does, without ever holding the whole text: the text goes
// to `drain` in pieces of about `chunk` bytes (more when one string is longer).
// Returns false when `drain` did.
bool write(const Value& value, Html html, std::size_t chunk, const Drain& drain);

// The text of `value` as `write` gives it.
std::string text(const Value& value, Html html = Html::escape);

// The text of `value` followed by one "\n".
std::string line(const Value& value, Html html = Html::escape);

}  // namespace vesk::json
