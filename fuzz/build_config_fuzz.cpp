// The whole build-config path, bytes in and a configuration or an error out. It fails
// only with a decoder error or "config_invalid" and then writes nothing. A
// configuration is one line that reads back, every object has its keys sorted and
// unique, outbound names are unique and every detour names one of them, every
// outbound's resolver names one of its DNS servers, and planning the same bytes
// again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "build_config.h"
#include "check.h"
#include "json/read.h"
#include "planner/text.h"

using namespace vesk;
using json::Value;

namespace {

void checkConfiguration(std::string_view text) {
    fuzz::check(text.size() >= 2 && text.back() == '\n', "the configuration ends with a line end");
    fuzz::check(text.find('\n') == text.size() - 1, "the configuration is one line");
    json::Arena arena;
    Value document;
    fuzz::check(!json::read(text, arena, document), "the configuration reads back");
    fuzz::check(document.isObject(), "the configuration is an object");

    fuzz::eachValue(document, [](const Value& v) {
        auto members = v.fields();
        for (std::size_t i = 1; i < members.size(); ++i) {
            fuzz::check(members[i - 1].key < members[i].key, "object keys are sorted and unique");
        }
    });

    const Value* outbounds = json::find(document, "outbounds");
    fuzz::check(outbounds != nullptr && outbounds->isArray(), "the configuration has outbounds");
    std::set<std::string_view> names;
    for (const Value& outbound : outbounds->elements()) {
        const Value* tag = json::find(outbound, "tag");
        fuzz::check(tag != nullptr && tag->isString(), "every outbound has a name");
        fuzz::check(names.insert(tag->text()).second, "outbound names are unique");
    }
    for (const Value& outbound : outbounds->elements()) {
        std::string_view detour = json::stringAt(outbound, "detour");
        if (planner::trim(detour).empty()) continue;  // a blank detour names nothing and stays as written
        fuzz::check(names.contains(detour), "every detour names an outbound of the configuration");
    }

    const Value* dns = json::find(document, "dns");
    const Value* servers = dns != nullptr ? json::find(*dns, "servers") : nullptr;
    fuzz::check(servers != nullptr && servers->isArray(), "the configuration has DNS servers");
    std::set<std::string_view> serverNames;
    for (const Value& server : servers->elements()) serverNames.insert(json::stringAt(server, "tag"));
    for (const Value& outbound : outbounds->elements()) {
        const Value* resolver = json::find(outbound, "domain_resolver");
        if (resolver == nullptr) continue;
        std::string_view named = resolver->isObject() ? json::stringAt(*resolver, "server")
                                                      : json::stringAt(outbound, "domain_resolver");
        fuzz::check(named.empty() || serverNames.contains(named),
                    "every resolver names a DNS server of the configuration");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string first;
    Error e = planConfig(input, first);
    std::string second;
    Error again = planConfig(input, second);
    fuzz::check(e.text == again.text && first == second, "planning the same bytes twice gives the same result");
    if (e) {
        fuzz::check(e.text == "config_invalid" || e.text.starts_with("json: "),
                    "a failure is the decoder's or the planner's");
        fuzz::check(first.empty(), "a failure writes nothing");
        return 0;
    }
    checkConfiguration(first);
    return 0;
}
