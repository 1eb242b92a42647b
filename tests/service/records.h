#pragma once
// The service's records in this process, over a temporary service folder that holds
// the stand-in core: for tests that drive sessions and the service handler directly.
#include <memory>
#include <string>

#include "hello.h"
#include "service/server.h"
#include "sets/files.h"
#include "sets/parses.h"
#include "support.h"

namespace vesk::servicetest {

struct records {
    explicit records(bool console = true)
        : core(core::newCore(folder.binary)),
          store(new sets::ruleSetStore{sets::joinPath(sets::joinPath(folder.path.string(), "rules"), "sets"),
                                       sets::singBoxParses(folder.binary),
                                       {}}),
          s(new service::server{folder.path.string(), console, *core, *store}) {}
    ~records() { core->stop(0, core::stoppedReason); }

    coretest::ServiceFolder folder;
    std::unique_ptr<vesk::core::core> core;
    std::unique_ptr<sets::ruleSetStore> store;
    std::unique_ptr<service::server> s;
};

// A client held in memory: its request bytes are read in pieces of `chunk` bytes,
// the replies collect in `output`.
struct memoryClient {
    explicit memoryClient(std::string requests, std::size_t chunk = 4096) : input(std::move(requests)), piece(chunk) {
        io.read = [this](char* buffer, std::size_t size, std::chrono::milliseconds) {
            service::readResult r;
            std::size_t n = std::min({size, piece, input.size() - at});
            std::copy_n(input.data() + at, n, buffer);
            at += n;
            r.got = n;
            r.end = n == 0;
            return r;
        };
        io.write = [this](std::string_view bytes) -> Error {
            output.append(bytes);
            ++writes;
            return {};
        };
    }
    std::string input;
    std::size_t piece;
    std::size_t at = 0;
    std::string output;
    int writes = 0;
    service::stream io;
};

}  // namespace vesk::servicetest
