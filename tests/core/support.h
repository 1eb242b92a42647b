#pragma once
// Shared by the supervisor's tests: a service folder holding the stand-in core, its
// configuration, its switches, and waiting on conditions.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace vesk::coretest {

// A temporary service folder with the stand-in (or `core`) copied in as the core
// executable; removed with everything in it at the end.
struct ServiceFolder {
    ServiceFolder();
    explicit ServiceFolder(const std::string& core);
    ~ServiceFolder();
    ServiceFolder(const ServiceFolder&) = delete;
    ServiceFolder& operator=(const ServiceFolder&) = delete;

    std::filesystem::path path;
    std::string binary;  // path of the core executable in it
};

// The real core for this build's platform (scripts/core.sh builds it), and why it
// cannot be used: "" when it is there, else a message naming the script.
std::string realCore();
std::string realCoreMissing();
// What the real core needs of the system beyond the file, provided where it can be;
// "" when all is there, else what is missing (Windows: see support_windows.cpp).
std::string realCoreSystem();
#ifdef _WIN32
// Whether `library`, loaded from the system folder only, exports `function`.
bool systemHas(const wchar_t* library, const char* function);
// The tests' stand-in for bcryptprimitives.dll, for a Wine without one (realCoreSystem).
std::string standInPrngLibrary();
#endif

// A loopback port that was free a moment ago.
int freePort();

// Sets one of the stand-in's environment switches while it lives.
struct Switch {
    Switch(std::string name, std::string_view value);
    ~Switch();
    Switch(const Switch&) = delete;
    Switch& operator=(const Switch&) = delete;
    std::string name;
};
void setEnvironment(const std::string& name, const std::string* value);  // null: unset

// The file names of this process's children that are still running (POSIX: ended
// but unreaped children are not counted).
std::vector<std::string> livingChildren();

// A core configuration with the control API at 127.0.0.1:<port> behind `secret`.
std::string configFor(int port, std::string_view secret, std::size_t padding = 0);

// Polls `condition` every 10 ms; false when `limit` passes first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A status reply taken apart.
struct Status {
    std::vector<std::string> keys;  // in the order written
    std::string state;
    std::string end;
    std::int64_t port = -1;  // -1: absent
    std::string secret;
    bool logsNull = false;
    std::vector<std::string> logs;
    std::int64_t next = -1;  // -1: absent
    std::string json;        // the reply as written
};
Status statusOf(core::core& record, std::uint64_t caller, std::int64_t since = 0);
// A status reply given as its tree, or as the line it was written as.
Status statusOf(const json::Value& reply);
Status statusOf(std::string_view line);

// Whether a line holding `text` is among `lines`.
bool holds(const std::vector<std::string>& lines, std::string_view text);

}  // namespace vesk::coretest
