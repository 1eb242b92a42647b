#pragma once
// The hello reply as the service writes it.
#include <string>
#include <string_view>

#include "service/protocol.h"
#include "version.h"

namespace vesk::servicetest {

// The version the stand-in core reports.
inline constexpr std::string_view standinVersion = "0.0.0-stand-in";

// The hello line (without its line end) of a service whose core reports `core`
// ("": no core, or one that gives no version).
inline std::string helloReply(std::string_view core = standinVersion) {
    std::string features;
    for (std::string_view feature : service::features)
        features += (features.empty() ? "\"" : ",\"") + std::string(feature) + "\"";
    return (core.empty() ? std::string("{") : "{\"core\":\"" + std::string(core) + "\",") +
           "\"ok\":true,\"protocol\":[" + features + "],\"version\":\"" + std::string(version) + "\"}";
}

}  // namespace vesk::servicetest

namespace vesk::servicetest {

// Whether `line` (with its line end) is the hello line of a service with the stand-in
// core, or of one that cannot run it: a root service in service mode runs the core as
// the core's account, which the system may not have.
inline bool helloLine(std::string_view line) { return line == helloReply() + "\n" || line == helloReply("") + "\n"; }

}  // namespace vesk::servicetest
