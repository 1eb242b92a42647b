#pragma once
// Typed decoding of JSON objects into records.
//
// A member's key names a field exactly or, failing that, without regard to letter
// case; keys that name no field are ignored; members are applied in input order,
// so the last one for a field wins. Null leaves a text, number or boolean field as
// it is and empties a list, map or object field. A value of the wrong JSON type
// anywhere fails the whole decode with an error that names the key.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/value.h"

namespace vesk::json {

// The index of the field that `key` names in `fields`: the exact match if there is
// one, else the first match without regard to letter case (Unicode simple case
// folding, so "\u212Aind" names "kind"); -1 when it names none.
int fieldIndex(std::string_view key, std::span<const std::string_view> fields);

// The error for a value of the wrong type at `path` (such as "port" or
// "routes[2].kind"); `want` is what the field takes ("an integer", "a string").
Error typeError(std::string_view path, const Value& got, std::string_view want);

Error decodeString(const Value& v, std::string_view path, std::string& out);
Error decodeBool(const Value& v, std::string_view path, bool& out);
// Integers only: no fraction or exponent, and within the signed 64-bit range.
Error decodeInt(const Value& v, std::string_view path, std::int64_t& out);
Error decodeStrings(const Value& v, std::string_view path, std::vector<std::string>& out);
// A map from text to a list of texts.
Error decodeStringLists(const Value& v, std::string_view path, std::map<std::string, std::vector<std::string>>& out);
// Bytes written as Base64 in the standard alphabet, padded.
Error decodeBytes(const Value& v, std::string_view path, std::string& out);
// An object kept as a tree (null empties it).
Error decodeObject(const Value& v, std::string_view path, Value& out);

// Walks the members of `object` that name one of `fields`, in input order, and
// calls `apply(index, value, path)` for each; stops at the first error. `object`
// must be an object or null (null names nothing).
template <class Apply>
Error decodeFields(const Value& object, std::string_view path, std::span<const std::string_view> fields,
                   std::string_view want, Apply&& apply) {
    if (object.isNull()) return {};
    if (!object.isObject()) return typeError(path, object, want);
    for (const Member& m : object.fields()) {
        int index = fieldIndex(m.key, fields);
        if (index < 0) continue;
        std::string memberPath = path.empty() ? std::string(m.key) : std::string(path) + "." + std::string(m.key);
        if (Error e = apply(index, m.value, std::string_view(memberPath))) return e;
    }
    return {};
}

// Decodes an array of records; each element is decoded by `one(value, path, record)`,
// which is called twice per element. Every element is decoded once to check it
// before the list is made, so a list with a wrong element costs no more than one
// record, and a good list is made at its exact size. On an error `out` is left as
// it was.
template <class Record, class One>
Error decodeList(const Value& v, std::string_view path, std::vector<Record>& out, One&& one) {
    if (v.isNull()) {
        out.clear();
        return {};
    }
    if (!v.isArray()) return typeError(path, v, "an array");
    auto items = v.elements();
    auto decodeAt = [&](std::size_t i, Record& record) {
        std::string itemPath = std::string(path) + "[" + std::to_string(i) + "]";
        return one(items[i], std::string_view(itemPath), record);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        Record record{};
        if (Error e = decodeAt(i, record)) return e;
    }
    std::vector<Record> list;
    list.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (Error e = decodeAt(i, list.emplace_back())) return e;
    }
    out = std::move(list);
    return {};
}

}  // namespace vesk::json
