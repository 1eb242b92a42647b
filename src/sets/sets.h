#pragma once
// The rule-set store: uploaded rule-set files, checked, test-loaded with the core,
// kept in one folder, listed with their digests and used to filter user rules.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "planner/settings.h"
#include "sets/files.h"

namespace vesk::sets {

// The one error a refused upload gets.
inline constexpr std::string_view ruleSetInvalid = "rule_set_invalid";
// The error of an upload that would take the store past its caps below.
inline constexpr std::string_view ruleSetStoreFull = "rule set store full";

// The most sets the store holds, and the most bytes their files hold together: an
// upload past either is refused, so that no client can fill the disk. (A set that
// replaces one of its name counts only by what it adds.)
inline constexpr std::size_t maximumSets = 1000;
inline constexpr std::uint64_t maximumStoredBytes = 256ull * 1024 * 1024;

// A rule-set file: "SRS", a version byte from 1 to 5, and at least one more byte.
inline constexpr std::size_t minimumSize = 5;
inline constexpr std::size_t maximumSize = 4 * 1024 * 1024;
inline constexpr std::string_view fileMagic = "SRS";
inline constexpr unsigned char firstVersion = 1;
inline constexpr unsigned char lastVersion = 5;

// A stored set is its name followed by this; an upload in progress adds tempSuffix.
inline constexpr std::string_view fileSuffix = ".srs";
inline constexpr std::string_view tempSuffix = ".new";

// What a test-load of one file found: the core loaded it (nothing set), the core
// refused it (`refused`), or it could not be asked (`failed`).
struct checkResult {
    Error refused;         // how the core's check ended ("check: exit status 1"), for the events
    std::string lastLine;  // then: the core's last line of output; for the client's reply only
    Error failed;          // the platform's error: no core to run, no process, no pipe
};

// Test-loads the rule-set file at a path.
using CheckFunction = std::function<checkResult(const std::string& path)>;

// Set name to the lower-case hexadecimal SHA-256 of its file.
using Listing = std::map<std::string, std::string>;

// Tests an upload's name, size, digest and header, in that order; none, or
// "rule_set_invalid" at the first test that fails. Names are taken exactly as they
// come: no trimming, no lower-casing.
Error CheckRuleSet(std::string_view name, std::string_view bytes, std::string_view digest);

// A stored set as the store last read it: its file's identity then, and the
// digest of what it read. The file is read again only when its identity differs.
struct keptSet {
    fileIdentity identity;
    std::string digest;
};

// One per service run, shared by reference between the sessions.
//
// `mutex` serialises Put and Kept, and guards `known`: an upload holds it from the
// test of its caps to its rename, so that no two uploads pass the caps on the same
// room, and a listing waits for an upload under way.
struct ruleSetStore {
    std::string folder;   // the sets folder
    CheckFunction parse;  // test-loads one file with the core
    std::mutex mutex;
    std::size_t mostSets = maximumSets;  // the caps; tests lower them
    std::uint64_t mostBytes = maximumStoredBytes;
    std::map<std::string, keptSet, std::less<>> known{};  // the sets of the last listing or upload

    // Checks, test-loads and stores one upload under `name`. A stored file of that
    // name changes only by a complete rename after a successful test-load. Errors:
    // "rule_set_invalid" when the upload fails a test or the core refuses it; "rule set
    // store full" when storing it would pass a cap; the platform's error of a failed
    // folder creation, write or rename, or of a check that could not be made (no core,
    // no check function). `reason`, when given, gets a sentence for the client: the
    // test the upload failed, the cap, the core's last line when it refused the file,
    // or the service's step that failed.
    Error Put(std::string_view name, std::string_view bytes, std::string_view digest, std::string* reason = nullptr);

    // Removes what uploads cut short left behind: the regular files named
    // <name>.srs.new. For the start of the service, before any upload can be under
    // way; a stored <name>.srs is never touched, so each set stays as its last
    // complete upload left it.
    void RemoveUnfinished();

    // The sets held now, as the folder lists them; never fails (what cannot be read
    // is left out). A file is read and hashed only when it is new to the store or its
    // identity has changed since it was last read.
    Listing Kept();

    // `rules` without the "set" rules whose set, trimmed and lower-cased, is not
    // held; the others unchanged and in order. `dropped`, when given, gets the
    // positions in `rules` of those left out, in order.
    std::vector<planner::Rule> Usable(const std::vector<planner::Rule>& rules,
                                      std::vector<std::size_t>* dropped = nullptr);
};

}  // namespace vesk::sets
