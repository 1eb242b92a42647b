#pragma once
// The profile requests, connect and plan, made from a build-config input file, and
// what a plan reply says: the nodes the service runs, the profile's outbounds it
// leaves out and the user rules it drops, each with the service's why.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/value.h"
#include "veskctl/conversation.h"

namespace vesk::veskctl {

// The request `op` ("connect" or "plan") for the build-config input `input` read from
// `path`: its keys but those the service fills itself or that belong to other
// requests. An error says what is wrong with the input, naming `path`.
Error profileRequest(std::string_view op, std::string_view path, std::string_view input, json::Arena& arena,
                     std::string& request);

// Reads the file at `path` into the request `op`; says what is wrong and returns
// exitUsage when it cannot.
int readProfileRequest(std::string_view op, const std::string& path, std::string& request);

struct planEntry {
    std::string what;  // a left-out outbound's tag quoted, or a dropped rule in words
    std::string why;   // the service's sentence
};

struct planReport {
    std::vector<std::string> nodes;
    std::vector<planEntry> left;
    std::size_t leftMore = 0;
    std::vector<planEntry> dropped;
    std::size_t droppedMore = 0;
};

// What the successful plan reply `r` says.
planReport readPlan(const reply& r);

// Says, one a line, the outbounds that `plan` leaves out (at most 20, then how many
// more); nothing when there are none.
void sayLeftOut(const planReport& plan);

}  // namespace vesk::veskctl
