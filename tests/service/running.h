#pragma once
// The service program itself, run in debug mode from a service folder of its own
// that holds the stand-in as the core, and clients of its endpoint.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "core/process.h"
#include "hello.h"
#include "support.h"

namespace vesk::servicetest {

// A service folder: the service program and the stand-in core (or `core`) side by side.
struct serviceFolder {
    serviceFolder();
    explicit serviceFolder(const std::string& core);
    ~serviceFolder();
    serviceFolder(const serviceFolder&) = delete;
    serviceFolder& operator=(const serviceFolder&) = delete;

    std::filesystem::path root;  // removed at the end
    std::filesystem::path home;  // root/service
    std::string program;         // the service program in it
};

// The service program started with `command` ("debug" or "run") from `folder`;
// `before`: words that run it (a full path first), for example in a namespace.
struct runningService {
    runningService(const serviceFolder& folder, std::string_view command = "debug",
                   const std::vector<std::string>& before = {});
    ~runningService();  // ends it at once if it still runs

    // Connects to its endpoint, waiting up to 30 s for the endpoint to appear.
    client::connection connect();
    // Sends the interrupt (debug mode) or stop signal and waits for the end.
    core::WaitResult interrupt();
    // What it wrote on its standard output and error, once it has ended.
    std::string output();

    std::string endpoint;
    std::shared_ptr<core::Process> process;
};

// The endpoint of a service folder: its socket (POSIX) or the pipe (Windows).
std::string endpointOf(const std::filesystem::path& home);

// Sends `request` and a line end, and gives the reply line ("" when the service has
// closed the connection).
std::string ask(client::connection& c, std::string_view request);

// Failure replies as the service writes them, without the line end.
inline const std::string untrustedReply =
    R"({"error":"untrusted","ok":false,"reason":"The service admits only its trusted client program, and this )"
    R"(connection comes from another program; nothing it sent was read."})";
inline const std::string tooManyReply =
    R"({"error":"too many connections","ok":false,"reason":"The service already serves as many connections as it )"
    R"(takes at once; nothing this connection sent was read, and it may try again once another client has gone."})";
inline const std::string busyReply =
    R"({"error":"busy","ok":false,"reason":"Another connection holds the core; only that connection can stop its )"
    R"(run or start another."})";
inline const std::string stoppingReply =
    R"({"error":"service stopping","ok":false,"reason":"The service is stopping and starts no core any more."})";

// A profile with one node.
inline constexpr std::string_view oneNode =
    R"({"outbounds":[{"type":"vless","tag":"Tokyo","server":"t.example","server_port":443}]})";

}  // namespace vesk::servicetest
