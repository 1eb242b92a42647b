#pragma once
// The service under the service control manager, for the Windows tests: registered
// with the system's sc program, started with net (patiently, while a fresh Wine
// prefix still holds the service database), its status read, and removed again.
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers_windows.h"
#include "running.h"
#include "service/server.h"
#include "support.h"
#include "system_windows.h"

namespace vesk::servicetest {

inline ran tool(std::string_view program, const std::vector<std::string>& arguments) {
    return runProgram(systemProgram(program), arguments);
}

inline ServiceHandle openService(DWORD access) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    std::wstring name = vesk::widen(service::serviceName);
    return ServiceHandle(manager.handle ? OpenServiceW(manager.handle, name.c_str(), access) : nullptr);
}

// The service's status as the service control manager has it; all zero when the
// service is not registered.
inline SERVICE_STATUS statusNow() {
    SERVICE_STATUS status{};
    ServiceHandle service = openService(SERVICE_QUERY_STATUS);
    if (service.handle == nullptr || !QueryServiceStatus(service.handle, &status)) status = {};
    return status;
}

// Stops the service if it runs and deletes its registration, if there is one.
inline void removeService() {
    using namespace std::chrono_literals;
    {
        ServiceHandle service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
        if (service.handle != nullptr) {
            SERVICE_STATUS status{};
            ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
            coretest::waitUntil([] { return statusNow().dwCurrentState == SERVICE_STOPPED; }, 30s);
            DeleteService(service.handle);
        }
    }
    coretest::waitUntil([] { return statusNow().dwCurrentState == 0; }, 30s);
}

// Registers the service program of `folder` as "VeskService" in service mode, its
// path quoted as a path with spaces must be.
inline ran createService(const serviceFolder& folder) {
    return tool("sc.exe", {"create", std::string(service::serviceName), "binPath=", "\"" + folder.program + "\" run"});
}

// `net start VeskService`. A fresh Wine prefix's service manager keeps its database
// locked for a while after the prefix boots, and a start meanwhile fails at once
// ("Service database locked", "Could not get handle to service"): such a start is
// tried again, for up to a minute.
inline ran startService() {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        ran started = tool("net.exe", {"start", std::string(service::serviceName)});
        bool notReady = started.output.find("locked") != std::string::npos ||
                        started.output.find("Could not get handle") != std::string::npos;
        if (started.code == 0 || !notReady || std::chrono::steady_clock::now() > deadline) return started;
        std::this_thread::sleep_for(500ms);
    }
}

}  // namespace vesk::servicetest
