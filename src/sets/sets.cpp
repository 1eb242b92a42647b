#include "sets/sets.h"

#include <algorithm>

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

}  // namespace

Error CheckRuleSet(std::string_view name, std::string_view bytes, std::string_view digest) {
    if (!planner::isRuleSetName(name)) return invalid();
    if (isBuiltIn(name)) return invalid();
    if (bytes.size() < minimumSize || bytes.size() > maximumSize) return invalid();
    std::string sum;
    if (digestText(bytes, sum) || !sameDigest(sum, digest)) return invalid();
    if (bytes.substr(0, fileMagic.size()) != fileMagic) return invalid();
    auto version = static_cast<unsigned char>(bytes[fileMagic.size()]);
    if (version < firstVersion || version > lastVersion) return invalid();
    return {};
}

Error ruleSetStore::Put(std::string_view name, std::string_view bytes, std::string_view digest) {
    if (Error e = CheckRuleSet(name, bytes, digest)) return e;
    std::lock_guard<std::mutex> hold(mutex);
    if (Error e = makeFolders(folder)) return e;
    // The name passed the pattern, so it holds no separator and no dot.
    std::string finalPath = joinPath(folder, std::string(name) + std::string(fileSuffix));
    std::string tempPath = finalPath + std::string(tempSuffix);
    if (Error e = writeFile(tempPath, bytes)) return e;
    if (!parse || parse(tempPath)) {
        removeFile(tempPath);
        return invalid();
    }
    if (Error e = replaceFile(tempPath, finalPath)) {
        removeFile(tempPath);
        return e;
    }
    return {};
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
    Listing sets;
    std::string bytes;  // one buffer for every file
    for (const folderEntry& entry : listFolder(folder)) {
        std::string_view fileName = entry.name;
        if (!entry.regular || fileName.size() < fileSuffix.size() || !fileName.ends_with(fileSuffix)) continue;
        std::string_view name = fileName.substr(0, fileName.size() - fileSuffix.size());
        if (!planner::isRuleSetName(name)) continue;
        if (!readSmallFile(joinPath(folder, fileName), maximumSize, bytes)) continue;
        std::string sum;
        if (digestText(bytes, sum)) continue;
        sets.emplace(std::string(name), std::move(sum));
    }
    return sets;
}

std::vector<planner::Rule> ruleSetStore::Usable(const std::vector<planner::Rule>& rules) {
    Listing sets = Kept();
    std::vector<planner::Rule> usable;
    usable.reserve(rules.size());
    for (const planner::Rule& rule : rules) {
        if (rule.Kind == "set" && !sets.contains(planner::lower(planner::trim(rule.Value)))) continue;
        usable.push_back(rule);
    }
    return usable;
}

}  // namespace vesk::sets
