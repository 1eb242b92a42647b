#pragma once
// The rule-set store: uploaded rule-set files, checked, test-loaded with the core,
// kept in one folder, listed with their digests and used to filter user rules.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "planner/settings.h"

namespace vesk::sets {

// The one error a refused upload gets.
inline constexpr std::string_view ruleSetInvalid = "rule_set_invalid";

// A rule-set file: "SRS", a version byte from 1 to 5, and at least one more byte.
inline constexpr std::size_t minimumSize = 5;
inline constexpr std::size_t maximumSize = 4 * 1024 * 1024;
inline constexpr std::string_view fileMagic = "SRS";
inline constexpr unsigned char firstVersion = 1;
inline constexpr unsigned char lastVersion = 5;

// A stored set is its name followed by this; an upload in progress adds tempSuffix.
inline constexpr std::string_view fileSuffix = ".srs";
inline constexpr std::string_view tempSuffix = ".new";

// Test-loads the rule-set file at a path: none on success.
using CheckFunction = std::function<Error(const std::string& path)>;

// Set name to the lower-case hexadecimal SHA-256 of its file.
using Listing = std::map<std::string, std::string>;

// Tests an upload's name, size, digest and header, in that order; none, or
// "rule_set_invalid" at the first test that fails. Names are taken exactly as they
// come: no trimming, no lower-casing.
Error CheckRuleSet(std::string_view name, std::string_view bytes, std::string_view digest);

// One per service run, shared by reference between the sessions.
struct ruleSetStore {
    std::string folder;   // the sets folder
    CheckFunction parse;  // test-loads one file with the core
    std::mutex mutex;     // serialises Put and Kept

    // Checks, test-loads and stores one upload under `name`. A stored file of that
    // name changes only by a complete rename after a successful test-load. Errors:
    // "rule_set_invalid", or the platform's error of a failed folder creation,
    // write or rename.
    Error Put(std::string_view name, std::string_view bytes, std::string_view digest);

    // Removes what uploads cut short left behind: the regular files named
    // <name>.srs.new. For the start of the service, before any upload can be under
    // way; a stored <name>.srs is never touched, so each set stays as its last
    // complete upload left it.
    void RemoveUnfinished();

    // The sets held now, read afresh from the folder; never fails (what cannot be
    // read is left out).
    Listing Kept();

    // `rules` without the "set" rules whose set, trimmed and lower-cased, is not
    // held; the others unchanged and in order.
    std::vector<planner::Rule> Usable(const std::vector<planner::Rule>& rules);
};

}  // namespace vesk::sets
