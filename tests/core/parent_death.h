/*
 * Launches the helper with the core's binary and a secret, then reads its piped output byte by
 * byte up to the first newline and takes the core's pid and port from that line. A caller tells
 * success by a nonzero `pid`; otherwise `said` holds the start error or the line that did not
 * parse.
 */
#pragma once
// Starting the supervisor helper and reading what it reports.
#include <cstdio>
#include <string>

#include "core/process.h"
#include "support.h"

namespace vesk::coretest {

struct Supervised {
    std::shared_ptr<core::Process> supervisor;
    std::uint32_t pid = 0;  // the core's
    int port = 0;
    std::string said;  // the helper's whole first line
};

inline Supervised superviseCore(const ServiceFolder& folder, const std::string& secret) {
    core::ProcessOptions options;
    options.program = VESK_CORE_SUPERVISOR;
    options.arguments = {folder.binary, secret};
    options.output = core::Output::pipe;
    Supervised s;
    core::Started started = core::startProcess(options);
    if (started.error) {
        s.said = started.error.text;
        return s;
    }
    s.supervisor = started.process;
    char c;
    while (core::readOutput(*s.supervisor, &c, 1) == 1 && c != '\n') s.said.push_back(c);
    unsigned pid = 0;
    int port = 0;
    // Both numbers must parse: "pid 412 port 9090" sets both fields, "pid 412" alone leaves both
    // 0.
    if (std::sscanf(s.said.c_str(), "pid %u port %d", &pid, &port) == 2) {
        s.pid = pid;
        s.port = port;
    }
    return s;
}

}  // namespace vesk::coretest
