// The rule-set commands: the listing, and an upload with the digest computed here.
#include <algorithm>

#include "json/value.h"
#include "json/write.h"
#include "planner/names.h"
#include "planner/patterns.h"
#include "service/protocol.h"
#include "sets/digest.h"
#include "sets/sets.h"
#include "veskctl/base64.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/files.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

// Which of the store's own tests the upload fails, as far as can be told here; else
// what the service's reason says (the core's last line).
std::string diagnose(std::string_view name, std::string_view bytes, const std::string& reason) {
    if (!planner::isRuleSetName(name)) return "its name \"" + std::string(name) + "\" does not fit the pattern";
    if (std::find(planner::builtInRuleSets.begin(), planner::builtInRuleSets.end(), name) !=
        planner::builtInRuleSets.end())
        return "\"" + std::string(name) + "\" is the name of a rule set the service brings itself";
    if (bytes.size() < sets::minimumSize || bytes.size() > sets::maximumSize)
        return "the file holds " + std::to_string(bytes.size()) + " bytes";
    auto version = static_cast<unsigned char>(bytes[sets::fileMagic.size()]);
    if (bytes.substr(0, sets::fileMagic.size()) != sets::fileMagic || version < sets::firstVersion ||
        version > sets::lastVersion)
        return "the file does not start with \"SRS\" and a version byte from 1 to 5";
    if (!reason.empty()) return "its name, size and header are right, but " + service::clause(reason);
    return "its name, size and header are right, so the service's core did not load the file";
}

int explainInvalid(std::string_view name, std::string_view bytes, const std::string& reason) {
    say("the service refused the rule set \"" + std::string(name) +
        "\" (rule_set_invalid): " + diagnose(name, bytes, reason));
    writeErr(
        "the service keeps a rule set only when\n"
        "  - its name is \"geosite-\" or \"geoip-\" and then a lower-case letter or digit and up to 63 more of\n"
        "    a-z 0-9 ! @ _ - (and not geosite-cn, geoip-cn or geosite-category-ads-all, which it brings itself);\n"
        "  - the file holds 5 to 4194304 bytes (4 MiB);\n"
        "  - the file starts with \"SRS\" and a version byte from 1 to 5;\n"
        "  - the core in the service folder loads it (sing-box check).\n");
    return exitFailed;
}

}  // namespace

int ruleSets(const options& o) {
    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = request(c, R"({"op":"ruleSets"})", r, "list the rule sets")) return code;
    if (o.json) return exitOk;
    const json::Value* kept = json::find(r.value, "sets");
    // A reply without "sets" and one with an empty "sets" both count as an empty listing, which is
    // a success.
    if (kept == nullptr || kept->fields().empty()) {
        say("the service keeps no rule sets");
        return exitOk;
    }
    for (const json::Member& m : kept->fields()) print(std::string(m.key) + "  " + std::string(m.value.text()));
    return exitOk;
}

int putRuleSet(const options& o) {
    const std::string& name = o.operands[0];
    const std::string& path = o.operands[1];
    std::string bytes;
    if (Error e = readFile(path, sets::maximumSize, bytes)) {
        say("cannot send " + e.text);
        return exitUsage;
    }
    std::string digest;
    if (Error e = sets::digestText(bytes, digest)) {
        say("cannot compute the SHA-256 of " + path + ": " + e.text);
        return exitUsage;
    }
    json::Arena arena;
    std::string request = json::text(json::object(arena, {
                                                             {"op", json::literal(service::opPutRuleSet)},
                                                             {"name", json::string(arena, name)},
                                                             {"data", json::string(arena, base64(bytes))},
                                                             {"sha256", json::string(arena, digest)},
                                                         }));

    conversation c;
    if (int code = open(c, o)) return code;
    reply r;
    if (int code = ask(c, request, r)) return code;
    if (!r.ok && r.error == sets::ruleSetInvalid) return explainInvalid(name, bytes, r.reason);
    // The service keeps a set only once the core has loaded it: without the core it
    // fails on its side, with the platform's error.
    if (!r.ok && r.error != service::untrusted && r.error != service::badRequest) {
        if (std::string missing = missingCore(c.serviceFolder); !missing.empty()) {
            say("cannot upload the rule set: " + missing +
                ", and the service keeps a rule set only once the core has loaded it: put sing-box there (the "
                "service said: " +
                r.error + ")");
            return exitFailed;
        }
    }
    if (!r.ok) return refused(c, r, "upload the rule set");
    if (!o.json) print(name + "  " + digest);
    return exitOk;
}

}  // namespace vesk::veskctl
