#include "sets/sets.h"

#include <algorithm>

#include "events/events.h"
#include "planner/names.h"
#include "planner/patterns.h"
#include "planner/text.h"
#include "sets/digest.h"
#include "sets/files.h"

namespace vesk::sets {
namespace {

Error invalid() { return fail(std::string(ruleSetInvalid)); }

bool isBuiltIn(std::string_view name) {
    return std::find(planner::builtInRuleSets.begin(), planner::builtInRuleSets.end(), name) !=
           planner::builtInRuleSets.end();
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Hexadecimal digests compare without regard to letter case; nothing else is
// forgiven (no spaces, no other length).
bool sameDigest(std::string_view want, std::string_view given) {
    return want.size() == given.size() &&
           std::equal(want.begin(), want.end(), given.begin(), [](char a, char b) { return a == asciiLower(b); });
}

// The first of the upload's tests that it fails, in words for the service's events;
// empty when it passes them all.
std::string brokenRule(std::string_view name, std::string_view bytes, std::string_view digest) {
    if (!planner::isRuleSetName(name)) return "the name is not a rule-set name";
    if (isBuiltIn(name)) return "the name is that of a built-in set";
    if (bytes.size() < minimumSize || bytes.size() > maximumSize)
        return "its size, " + std::to_string(bytes.size()) + " bytes, is outside 5 bytes to 4 MiB";
    std::string sum;
    if (Error e = digestText(bytes, sum)) return "its SHA-256 cannot be computed: " + e.text;
    if (!sameDigest(sum, digest)) return "its SHA-256 is not the one sent with it";
    if (bytes.substr(0, fileMagic.size()) != fileMagic) return "it does not begin with SRS";
    auto version = static_cast<unsigned char>(bytes[fileMagic.size()]);
    if (version < firstVersion || version > lastVersion)
        return "its format version " + std::to_string(version) + " is not from 1 to 5";
    return {};
}

std::string lowerHex(std::string_view digest) {
    std::string lower(digest);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower;
}

// The outcome of one upload: why it failed, for the service's events and, in other
// words, for the client.
struct outcome {
    Error error;
    std::string told;    // for the event: the service's own words, nothing the core printed
    std::string reason;  // for the client's reply only
};

outcome failedStep(std::string_view step, Error e) {
    std::string told = e.text;
    return {std::move(e), told, "The service could not " + std::string(step) + " (" + told + ")."};
}

// The reason of a file the core refused: its last line, or how its check ended.
std::string refusedReason(const checkResult& checked) {
    if (checked.lastLine.empty())
        return "The core refused to load the file and printed nothing (" + checked.refused.text + ").";
    return "The core refused to load the file: " + checked.lastLine;
}

// Brings `store.known` up to date with the folder: each stored set's entry kept while
// its file's identity stays the same, read and hashed afresh when it differs, dropped
// when the file has gone or cannot be read. The caller holds store.mutex.
void refresh(ruleSetStore& store) {
    std::map<std::string, keptSet, std::less<>> fresh;
    std::string bytes;  // one buffer for every file read
    for (const folderEntry& entry : listFolder(store.folder)) {
        std::string_view fileName = entry.name;
        if (!entry.regular || fileName.size() < fileSuffix.size() || !fileName.ends_with(fileSuffix)) continue;
        std::string_view name = fileName.substr(0, fileName.size() - fileSuffix.size());
        if (!planner::isRuleSetName(name)) continue;
        const std::string path = joinPath(store.folder, fileName);
        keptSet set;
        if (!identifyFile(path, set.identity)) continue;
        auto known = store.known.find(name);
        if (known != store.known.end() && known->second.identity == set.identity) {
            fresh.emplace(std::string(name), std::move(known->second));
            continue;
        }
        // Identified before it is read: a file replaced in between is read again at
        // the next listing, since what it is then differs from what was identified.
        if (!readSmallFile(path, maximumSize, bytes)) continue;
        if (digestText(bytes, set.digest)) continue;
        fresh.emplace(std::string(name), std::move(set));
    }
    store.known = std::move(fresh);
}

// Why storing `size` bytes as `name` would pass one of the store's caps; empty when
// it would not. The caller holds store.mutex, with `known` fresh.
std::string overCaps(const ruleSetStore& store, std::string_view name, std::size_t size) {
    std::uint64_t total = 0;
    for (const auto& [kept, set] : store.known) total += set.identity.size;
    auto same = store.known.find(name);
    const std::uint64_t replaced = same == store.known.end() ? 0 : same->second.identity.size;
    if (same == store.known.end() && store.known.size() >= store.mostSets)
        return "the store holds " + std::to_string(store.known.size()) + " sets, its most";
    const std::uint64_t after = total - replaced + size;
    // A store already past its cap (made so by an older version) still takes an
    // upload that makes it no larger.
    if (after > store.mostBytes && after > total)
        return "the store's sets would hold " + std::to_string(after) + " bytes, more than its " +
               std::to_string(store.mostBytes);
    return {};
}

// Stores an upload that passed the tests: written beside its final name, test-loaded,
// renamed over it.
outcome storeChecked(ruleSetStore& store, std::string_view name, std::string_view bytes, std::string_view digest) {
    std::lock_guard<std::mutex> hold(store.mutex);
    refresh(store);
    if (std::string over = overCaps(store, name, bytes.size()); !over.empty())
        return {fail(std::string(ruleSetStoreFull)), over, "The rule set was not stored: " + over + "."};
    if (Error e = makeFolders(store.folder)) return failedStep("make the folder of the rule sets", std::move(e));
    // The name passed the pattern, so it holds no separator and no dot.
    std::string finalPath = joinPath(store.folder, std::string(name) + std::string(fileSuffix));
    std::string tempPath = finalPath + std::string(tempSuffix);
    if (Error e = writeFile(tempPath, bytes)) return failedStep("write the rule set's file", std::move(e));
    checkResult checked = store.parse ? store.parse(tempPath) : checkResult{{}, {}, fail("no check is set")};
    if (checked.failed || checked.refused) removeFile(tempPath);
    if (checked.failed) return failedStep("have the core test-load the file", std::move(checked.failed));
    if (checked.refused)
        return {invalid(), "the core could not load it (" + checked.refused.text + ")", refusedReason(checked)};
    if (Error e = replaceFile(tempPath, finalPath)) {
        removeFile(tempPath);
        return failedStep("put the rule set's file in place", std::move(e));
    }
    // Known at once by what was stored, so that no listing reads it again.
    keptSet stored{{}, lowerHex(digest)};
    if (identifyFile(finalPath, stored.identity))
        store.known.insert_or_assign(std::string(name), std::move(stored));
    else
        store.known.erase(std::string(name));
    return {};
}

}  // namespace

Error CheckRuleSet(std::string_view name, std::string_view bytes, std::string_view digest) {
    return brokenRule(name, bytes, digest).empty() ? Error{} : invalid();
}

Error ruleSetStore::Put(std::string_view name, std::string_view bytes, std::string_view digest, std::string* reason) {
    std::string broken = brokenRule(name, bytes, digest);
    outcome result = broken.empty() ? storeChecked(*this, name, bytes, digest)
                                    : outcome{invalid(), broken, "The rule set was refused: " + broken + "."};
    // Told once the store's lock is given up. The event names the set only when the
    // name is one: anything else a client sent stays out of the log, and so does what
    // the core printed.
    std::string shown = planner::isRuleSetName(name) ? std::string(name) : "with an invalid name";
    if (result.error) {
        events::report(events::id::ruleSetRefused, events::severity::warning, {shown, result.told});
    } else {
        events::report(events::id::ruleSetStored, events::severity::information, {shown, lowerHex(digest)});
    }
    if (reason != nullptr) *reason = std::move(result.reason);
    return result.error;
}

void ruleSetStore::RemoveUnfinished() {
    const std::string unfinished = std::string(fileSuffix) + std::string(tempSuffix);
    std::lock_guard<std::mutex> hold(mutex);
    for (const folderEntry& entry : listFolder(folder))
        if (entry.regular && entry.name.size() > unfinished.size() && entry.name.ends_with(unfinished))
            removeFile(joinPath(folder, entry.name));
}

Listing ruleSetStore::Kept() {
    std::lock_guard<std::mutex> hold(mutex);
    refresh(*this);
    Listing sets;
    for (const auto& [name, set] : known) sets.emplace_hint(sets.end(), name, set.digest);
    return sets;
}

std::vector<planner::Rule> ruleSetStore::Usable(const std::vector<planner::Rule>& rules,
                                                std::vector<std::size_t>* dropped) {
    Listing sets = Kept();
    std::vector<planner::Rule> usable;
    usable.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const planner::Rule& rule = rules[i];
        if (rule.Kind == "set" && !sets.contains(planner::lower(planner::trim(rule.Value)))) {
            if (dropped != nullptr) dropped->push_back(i);
            continue;
        }
        usable.push_back(rule);
    }
    return usable;
}

}  // namespace vesk::sets
