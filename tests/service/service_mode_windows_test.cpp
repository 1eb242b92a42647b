// The service program as the Windows service "VeskService": registered, started,
// queried and stopped with the system's own sc, net and reg programs, and served to
// the pipe client copied as the desktop client "Vesk.exe" or under other names.
// Each test removes a registration that an interrupted earlier run left behind, and
// its own at its end.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/probe.h"
#include "helpers_windows.h"
#include "json/read.h"
#include "running.h"
#include "service/execute.h"
#include "service/pipe_windows.h"
#include "service/server.h"
#include "services_windows.h"
#include "system_windows.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
const std::string hello = "{\"op\":\"hello\"}\n";
const std::string helloLine = helloReply() + "\n";
const std::string untrustedLine = untrustedReply + "\n";

// Sends `control`; whether the service control manager passed it on, with the
// status that came back, or the error.
bool control(DWORD code, SERVICE_STATUS& status, DWORD& error) {
    ServiceHandle service = openService(SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_PAUSE_CONTINUE);
    status = {};
    if (service.handle != nullptr && ControlService(service.handle, code, &status)) return true;
    error = GetLastError();
    return false;
}

// Deletes the registry switch; the key stays.
void clearSwitch() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vesk", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, L"AllowAnyClient");
    RegCloseKey(key);
}

// Stops the service if it runs and deletes its registration, if there is one; then
// the registry switch.
void removeServiceAndSwitch() {
    removeService();
    clearSwitch();
}

// No registration of the service but the test's own while the test runs.
struct cleanMachine {
    cleanMachine() { removeServiceAndSwitch(); }
    ~cleanMachine() { removeServiceAndSwitch(); }
    cleanMachine(const cleanMachine&) = delete;
    cleanMachine& operator=(const cleanMachine&) = delete;
};

// A service folder as an installation lays it out, under a path with a space in it:
// root\Program Files\Vesk\service, the desktop client's folder above it. Beside
// "Program Files" lies a decoy Program.exe: the program that the service manager
// would start for an unquoted registration of that path (it tries the path up to
// each space in turn).
struct installedFolder {
    installedFolder() {
        root = base.root / "Program Files" / "Vesk";
        home = root / "service";
        fs::create_directories(home);
        program = (home / fs::path(VESK_SERVICE_PROGRAM).filename()).string();
        fs::copy_file(VESK_SERVICE_PROGRAM, program);
        fs::copy_file(VESK_STANDIN_CORE, home / std::string(core::coreFileName));
        copyPipeClient(base.root / "Program.exe");
    }
    serviceFolder base;  // removed at the end, with all of the above
    fs::path root;
    fs::path home;
    std::string program;
};

// The command line the service is registered with: the program's path quoted, so
// that a path with spaces is read as one program.
std::string commandLine(const installedFolder& folder) { return "\"" + folder.program + "\" run"; }

// Registers the service program of `folder` as "VeskService" in service mode.
void create(const installedFolder& folder) {
    ran created = tool("sc.exe", {"create", "VeskService", "binPath=", commandLine(folder)});
    ASSERT_EQ(created.code, 0u) << created.output;
}

// The registered command line as the service manager has it, and as the registry
// stores it.
std::wstring registeredCommand() {
    ServiceHandle service = openService(SERVICE_QUERY_CONFIG);
    if (service.handle == nullptr) return L"(not registered)";
    DWORD needed = 0;
    QueryServiceConfigW(service.handle, nullptr, 0, &needed);
    std::vector<unsigned long long> buffer(needed / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.handle, config, static_cast<DWORD>(buffer.size() * 8), &needed))
        return L"(no configuration)";
    return config->lpBinaryPathName;
}

std::wstring storedImagePath() {
    wchar_t value[4096];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VeskService", L"ImagePath",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS)
        return L"(no value)";
    return value;
}

// Each change of the service's status (state, check point, wait hint, exit codes), as
// seen by asking every 10 ms while it lives, and when it was seen. One handle of the
// service serves every question: opening one each time, as fast as this, now and then
// left Wine's service manager unable to delete the service afterwards.
struct statusWatch {
    using clock = std::chrono::steady_clock;
    statusWatch() {
        task = std::thread([this] {
            ServiceHandle service = openService(SERVICE_QUERY_STATUS);
            while (!over) {
                SERVICE_STATUS now{};
                if (service.handle == nullptr || !QueryServiceStatus(service.handle, &now)) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                {
                    std::lock_guard lock(mutex);
                    if (seen.empty() || std::memcmp(&seen.back(), &now, sizeof now) != 0) {
                        seen.push_back(now);
                        at.push_back(clock::now());
                    }
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~statusWatch() { end(); }
    std::vector<SERVICE_STATUS> end() {
        over = true;
        if (task.joinable()) task.join();
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<SERVICE_STATUS> now() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::atomic<bool> over{false};
    std::mutex mutex;  // guards seen and at
    std::vector<SERVICE_STATUS> seen;
    std::vector<clock::time_point> at;
    std::thread task;
};

std::string describe(const std::vector<SERVICE_STATUS>& seen) {
    std::string out;
    for (const SERVICE_STATUS& s : seen)
        out += "(state " + std::to_string(s.dwCurrentState) + ", check point " + std::to_string(s.dwCheckPoint) +
               ", hint " + std::to_string(s.dwWaitHint) + ", exit " + std::to_string(s.dwWin32ExitCode) + "/" +
               std::to_string(s.dwServiceSpecificExitCode) + ") ";
    return out;
}

bool wasIn(const std::vector<SERVICE_STATUS>& seen, DWORD state) {
    for (const SERVICE_STATUS& s : seen)
        if (s.dwCurrentState == state) return true;
    return false;
}

// `net start VeskService`. A fresh Wine prefix's service manager keeps its database
// locked for a while after the prefix boots (it is still starting the boot's own
// services), and a start meanwhile fails at once ("Service database locked", "Could
// not get handle to service"): such a start is tried again, for up to a minute.

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The first line of the running client's output that holds `text`; empty when the
// client ends first.
std::string lineHolding(core::Process& client, std::string_view text, std::string& seen) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            seen += line + "\n";
            if (line.find(text) != std::string::npos) return line;
        }
        std::size_t got = core::readOutput(client, buffer, sizeof buffer);
        if (got == 0) return {};
        pending.append(buffer, got);
    }
}

TEST(ServiceMode, RunTypedInAConsoleFailsAtOnceWithTheDispatchersError) {
    serviceFolder folder;
    // Standard output and error apart, in a console of its own.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 0));
    vesk::Handle out(outRead), outEnd(outWrite), err(errRead), errEnd(errWrite);
    SetHandleInformation(out.handle, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err.handle, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = outEnd.handle;
    startup.hStdError = errEnd.handle;
    std::wstring program = vesk::widen(folder.program);
    std::wstring line = L"\"" + program + L"\" run";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                               nullptr, &startup, &info));
    vesk::Handle process(info.hProcess), thread(info.hThread);
    outEnd.reset();
    errEnd.reset();
    auto drain = [](HANDLE from, std::string& into) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
    };
    std::string standardOutput, standardError;
    std::thread reader([&] { drain(out.handle, standardOutput); });
    drain(err.handle, standardError);
    reader.join();
    ASSERT_EQ(WaitForSingleObject(process.handle, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.handle, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(standardOutput, "");
    EXPECT_NE(standardError.find("1063"), std::string::npos) << standardError;
}

TEST(ServiceMode, ServesTheDesktopClientAndStopsWithTheCoreOnNetStop) {
    cleanMachine clean;
    installedFolder folder;
    const fs::path root = folder.root;
    const fs::path desktop = root / "Vesk.exe";
    const fs::path other = root / "Other.exe";
    const fs::path inService = folder.home / "Vesk.exe";
    for (const fs::path& p : {desktop, other, inService}) copyPipeClient(p);

    ASSERT_NO_FATAL_FAILURE(create(folder));
    EXPECT_EQ(registeredCommand(), vesk::widen(commandLine(folder)));
    EXPECT_EQ(storedImagePath(), vesk::widen(commandLine(folder)));
    EXPECT_EQ(registeredCommand().substr(0, 1), L"\"") << "the program's path is quoted";
    ran started = startService();
    ASSERT_EQ(started.code, 0u) << started.output;
    ran query = tool("sc.exe", {"query", "VeskService"});
    EXPECT_NE(query.output.find("RUNNING"), std::string::npos) << query.output;

    // What the service reports: running, stop and shutdown accepted, nothing else set.
    SERVICE_STATUS status = statusNow();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);
    DWORD error = 0;
    ASSERT_TRUE(control(SERVICE_CONTROL_INTERROGATE, status, error)) << error;
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "interrogate is answered";
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    // A control of the service's own range is not the service's: its handler answers
    // ERROR_CALL_NOT_IMPLEMENTED, which Windows passes back; Wine's service manager
    // answers success whatever the handler says.
    if (underWine()) {
        EXPECT_TRUE(control(200, status, error)) << error;
    } else {
        EXPECT_FALSE(control(200, status, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    }
    EXPECT_FALSE(control(SERVICE_CONTROL_PAUSE, status, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL)) << "pause is never offered";

    // Who is served, with the registry switch changed between connections.
    const std::vector<std::string> switchKey = {"HKLM\\SOFTWARE\\Vesk", "/v", "AllowAnyClient"};
    auto reg = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin() + 1, switchKey.begin(), switchKey.end());
        arguments.push_back("/f");
        return [arguments] {
            ran r = tool("reg.exe", arguments);
            EXPECT_EQ(r.code, 0u) << r.output;
        };
    };
    struct Step {
        std::string what;
        std::function<void()> before;
        std::string program;
        bool served;
    };
    const Step steps[] = {
        {"the desktop client", {}, desktop.string(), true},
        {"the desktop client by a path in capitals", {}, upper(desktop.string()), true},
        {"the same program under another name", {}, other.string(), false},
        {"the same program in the service folder", {}, inService.string(), false},
        {"the switch REG_DWORD 1", reg({"add", "/t", "REG_DWORD", "/d", "1"}), other.string(), true},
        {"the switch REG_DWORD 2", reg({"add", "/t", "REG_DWORD", "/d", "2"}), other.string(), false},
        {"the switch the string 1", reg({"add", "/t", "REG_SZ", "/d", "1"}), other.string(), false},
        {"the switch REG_DWORD 1 again", reg({"add", "/t", "REG_DWORD", "/d", "1"}), other.string(), true},
        {"the switch deleted", reg({"delete"}), other.string(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before) step.before();
        ran client = runProgram(step.program, {}, hello + hello);
        if (step.served) {
            EXPECT_EQ(client.code, 0u);
            EXPECT_EQ(client.output, helloLine + helloLine);
        } else {
            EXPECT_EQ(client.code, 2u) << "the connection ends after the one reply";
            EXPECT_EQ(client.output, untrustedLine);
        }
    }
    EXPECT_EQ(statusNow().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "the ignored control left it running";

    // A core run that the desktop client holds; net stop ends it. The core tells its
    // current folder: the service's own, not the system folder it was started in.
    std::ofstream(folder.home / "standin-switches") << "STANDIN_SHOW_FOLDER=1\n";
    core::ProcessOptions options;
    options.program = desktop.string();
    options.arguments = {"--until", "\"state\":\"running\"", "--hold"};
    options.input = hello + R"({"op":"connect","source":)" + std::string(oneNode) + "}\n" + R"({"op":"status"})" + "\n";
    options.output = core::Output::pipe;
    core::Started client = startTestProgram(options);
    ASSERT_TRUE(client.process) << client.error.text;
    std::string seen;
    std::string line = lineHolding(*client.process, "\"state\":\"running\"", seen);
    ASSERT_FALSE(line.empty()) << seen;
    json::Arena arena;
    json::Value running;
    ASSERT_FALSE(json::read(line, arena, running));
    std::int64_t port = std::stoll(std::string(json::find(running, "port")->text()));
    std::string secret(json::stringAt(running, "secret"));
    EXPECT_EQ(core::probe(port, secret, 2s), 200);
    std::string coreFolder;
    for (const json::Value& logLine : json::find(running, "logs")->elements())
        if (logLine.text().rfind("folder ", 0) == 0) coreFolder = std::string(logLine.text().substr(7));
    std::error_code unreadable;
    EXPECT_TRUE(fs::equivalent(fs::path(vesk::widen(coreFolder)), folder.home, unreadable))
        << "the core's current folder: " << coreFolder;

    ran stopped = tool("net.exe", {"stop", "VeskService"});
    EXPECT_EQ(stopped.code, 0u) << stopped.output;
    // Wine's net may return while the service is still stopping.
    ASSERT_TRUE(coretest::waitUntil([] { return statusNow().dwCurrentState == SERVICE_STOPPED; }, 30s));
    EXPECT_EQ(core::probe(port, secret, 1s), 0) << "the core stopped before the service reported STOPPED";
    core::WaitResult clientEnd = core::waitProcess(*client.process, 30s);
    EXPECT_TRUE(clientEnd.done) << "the service closed the client's connection";
    EXPECT_EQ(clientEnd.code, 0u);
    query = tool("sc.exe", {"query", "VeskService"});
    EXPECT_NE(query.output.find("STOPPED"), std::string::npos) << query.output;
    status = statusNow();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);

    ran deleted = tool("sc.exe", {"delete", "VeskService"});
    EXPECT_EQ(deleted.code, 0u) << deleted.output;
    EXPECT_NE(tool("sc.exe", {"query", "VeskService"}).code, 0u) << "no longer registered";
}

TEST(ServiceMode, APipeFailureStopsTheServiceWithServiceSpecificCode1) {
    cleanMachine clean;
    installedFolder folder;
    ASSERT_NO_FATAL_FAILURE(create(folder));
    heldPipe held(service::pipeName);
    statusWatch watch;
    startService();  // it may see the service starting or already stopped
    ASSERT_TRUE(coretest::waitUntil(
        [] {
            SERVICE_STATUS s = statusNow();
            return s.dwCurrentState == SERVICE_STOPPED && s.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED;
        },
        30s));
    EXPECT_FALSE(wasIn(watch.end(), SERVICE_RUNNING)) << "never reported running";
    SERVICE_STATUS status = statusNow();
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
    ran query = tool("sc.exe", {"query", "VeskService"});
    EXPECT_NE(query.output.find("1066"), std::string::npos) << query.output;
}

// The pipe's name held as a copy of the service that is still ending holds it: the
// first instance is refused (ERROR_ACCESS_DENIED, here through the inbound pipe that
// holds the name, which Wine refuses as Windows refuses the first-instance mode). The
// service stays START_PENDING, with a wait hint that covers it, while it tries again
// for a few seconds, then stops with 1066/1, never having reported RUNNING.
TEST(ServiceMode, ANameStillHeldKeepsItStartingForAFewSecondsThenStopsItWithServiceSpecificCode1) {
    cleanMachine clean;
    installedFolder folder;
    ASSERT_NO_FATAL_FAILURE(create(folder));
    heldPipe held(service::pipeName, true);
    statusWatch watch;
    startService();
    ASSERT_TRUE(coretest::waitUntil(
        [&] {
            std::vector<SERVICE_STATUS> now = watch.now();
            return !now.empty() && now.back().dwCurrentState == SERVICE_STOPPED &&
                   now.back().dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED;
        },
        60s))
        << describe(watch.now());
    std::vector<SERVICE_STATUS> seen = watch.end();
    EXPECT_FALSE(wasIn(seen, SERVICE_RUNNING)) << describe(seen);
    // The service's own START_PENDING (the service manager shows one of its own, with
    // no hint, until the service reports), then STOPPED.
    std::size_t starting = seen.size(), stopped = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].dwCurrentState == SERVICE_START_PENDING && seen[i].dwWaitHint != 0 && starting == seen.size())
            starting = i;
        if (seen[i].dwCurrentState == SERVICE_STOPPED && i > starting && stopped == seen.size()) stopped = i;
    }
    ASSERT_LT(starting, seen.size()) << describe(seen);
    ASSERT_LT(stopped, seen.size()) << describe(seen);
    EXPECT_EQ(seen[starting].dwWaitHint, service::startWaitHint);
    EXPECT_EQ(seen[starting].dwControlsAccepted, 0u);
    EXPECT_GE(watch.at[stopped] - watch.at[starting], service::acceptPacing{}.firstRetryFor - 1s)
        << "tried again for a few seconds";
    EXPECT_EQ(seen[stopped].dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(seen[stopped].dwServiceSpecificExitCode, 1u);
}

TEST(ServiceMode, ANameFreedWhileItStartsIsTakenAndServed) {
    cleanMachine clean;
    installedFolder folder;
    copyPipeClient(folder.root / "Vesk.exe");
    ASSERT_NO_FATAL_FAILURE(create(folder));
    auto held = std::make_unique<heldPipe>(service::pipeName, true);
    statusWatch watch;
    startService();
    ASSERT_TRUE(coretest::waitUntil(
        [] {
            SERVICE_STATUS s = statusNow();
            return s.dwCurrentState == SERVICE_START_PENDING && s.dwWaitHint == service::startWaitHint;
        },
        60s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(statusNow().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING)) << "still trying";
    held.reset();  // the old copy has gone
    ASSERT_TRUE(coretest::waitUntil([] { return statusNow().dwCurrentState == SERVICE_RUNNING; }, 30s))
        << describe(watch.now());
    ran client = runProgram((folder.root / "Vesk.exe").string(), {}, hello);
    EXPECT_EQ(client.code, 0u);
    EXPECT_EQ(client.output, helloLine);
    std::vector<SERVICE_STATUS> seen = watch.end();
    bool started = false;
    for (const SERVICE_STATUS& s : seen) {
        started = started || s.dwCurrentState == SERVICE_START_PENDING;
        EXPECT_FALSE(started && s.dwCurrentState == SERVICE_STOPPED) << describe(seen);
    }
}

}  // namespace
}  // namespace vesk::servicetest
