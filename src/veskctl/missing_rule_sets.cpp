/*
 * Finds in a line of the core which built-in rule sets it could not start with, and words an
 * explanation for each. The first function turns the line into tags; the second takes such tags
 * and, when the service folder is known, looks on disk to tell a missing file from one the core
 * could not load. Nothing is kept between calls.
 */
#include "veskctl/missing_rule_sets.h"

#include <algorithm>
#include <utility>

#include "planner/names.h"
#include "service/server.h"
#include "sets/files.h"
#include "veskctl/files.h"

namespace vesk::veskctl {

// The core's words before the tag of a set it could neither load nor download.
constexpr std::string_view initialRuleSet = "initial rule-set: ";

std::vector<std::string_view> unloadedRuleSets(std::string_view line) {
    std::vector<std::pair<std::size_t, std::string_view>> found;
    for (std::string_view tag : planner::builtInRuleSets) {
        // The closing colon keeps a tag from matching a longer one that begins with it:
        // "geoip-cn:" is not found in "geoip-cn-x:".
        std::string words = std::string(initialRuleSet) + std::string(tag) + ":";
        if (std::size_t at = line.find(words); at != std::string_view::npos) found.emplace_back(at, tag);
    }
    // Pairs sort by position first, which turns the order of the built-in table into the order of
    // the line.
    std::sort(found.begin(), found.end());
    std::vector<std::string_view> tags;
    tags.reserve(found.size());
    for (const auto& [at, tag] : found) tags.push_back(tag);
    return tags;
}

std::vector<std::string> explainUnloadedRuleSets(const std::vector<std::string_view>& tags,
                                                 std::string_view serviceFolder) {
    std::vector<std::string> sentences;
    for (std::string_view tag : tags) {
        std::string file = std::string(tag) + ".srs";
        std::string start = "the core could not start its rule set " + std::string(tag) + ": ";
        // Without a folder there is no path to look at, so the sentence names both causes, missing
        // or damaged.
        if (serviceFolder.empty()) {
            sentences.push_back(start + "its file " + file +
                                " is missing or damaged in the folder rules of the service folder, and the core "
                                "could not download it; put " +
                                file + " there");
            continue;
        }
        std::string folder = sets::joinPath(serviceFolder, service::rulesFolder);
        std::string path = sets::joinPath(folder, file);
        if (exists(path)) {
            sentences.push_back(start + path +
                                " is there but the core could not load it (damaged, or not a rule set), and it could "
                                "not download the set either; replace " +
                                file + " in " + folder + ", the folder rules of the service folder");
        } else {
            sentences.push_back(start + "the file " + file + " is missing from " + folder +
                                ", the folder rules of the service folder, and the core could not download it; put " +
                                file + " there");
        }
    }
    return sentences;
}

}  // namespace vesk::veskctl
