// The client test on Windows, in this process: the registry switch as each kind of
// value, and the client's program as the service sees it through the pipe, with
// the pipe client started from one folder or another under one name or another.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "core/system_windows.h"
#include "helpers_windows.h"
#include "records.h"
#include "running.h"
#include "service/endpoint.h"
#include "service/paths.h"
#include "service/pipe_windows.h"
#include "service/trust_windows.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;

// Sets HKLM\SOFTWARE\Vesk "AllowAnyClient" as given; the value goes at the end.
struct registrySwitch {
    registrySwitch() { clear(); }
    ~registrySwitch() { clear(); }
    registrySwitch(const registrySwitch&) = delete;
    registrySwitch& operator=(const registrySwitch&) = delete;

    static bool set(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, service::registryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        LSTATUS status = RegSetValueExW(key, service::registryValue, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
    static void clear() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, service::registryKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegDeleteValueW(key, service::registryValue);
        RegCloseKey(key);
    }
};

TEST(AllowAnyClient, IsOnForADwordOrQwordOfExactlyOneReadAnewEachTime) {
    registrySwitch guard;
    EXPECT_FALSE(service::allowAnyClient()) << "no value";

    struct Case {
        const char* what;
        DWORD type;
        std::vector<unsigned char> data;
        bool on;
    };
    const Case cases[] = {
        {"REG_DWORD 1", REG_DWORD, {1, 0, 0, 0}, true},
        {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, false},
        {"REG_DWORD 2", REG_DWORD, {2, 0, 0, 0}, false},
        {"REG_DWORD 0x101", REG_DWORD, {1, 1, 0, 0}, false},
        {"REG_QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, true},
        {"REG_QWORD 2", REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}, false},
        {"REG_QWORD 2^32+1", REG_QWORD, {1, 0, 0, 0, 1, 0, 0, 0}, false},
        {"REG_SZ \"1\"", REG_SZ, {'1', 0, 0, 0}, false},
        {"REG_BINARY 01000000", REG_BINARY, {1, 0, 0, 0}, false},
        {"REG_DWORD_BIG_ENDIAN 1", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, false},
        {"REG_DWORD 1 again", REG_DWORD, {1, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(registrySwitch::set(c.type, c.data.data(), static_cast<DWORD>(c.data.size()))) << c.what;
        EXPECT_EQ(service::allowAnyClient(), c.on) << c.what;
    }
    registrySwitch::clear();
    EXPECT_FALSE(service::allowAnyClient()) << "the value deleted";
}

std::string uniquePipe() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\vesk-trust-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The verdict of `trusted` on the client program `program` connected to a pipe of
// this process, and the image path the service sees for it.
struct verdict {
    bool trusted = false;
    bool found = false;  // clientImagePath found a path
    std::string image;
};

verdict judge(const service::server& s, const std::string& program) {
    std::string pipe = uniquePipe();
    SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    DWORD error = 0;
    core::Handle instance(service::pipeInstances(core::widen(pipe), plain)(true, error));
    if (!instance) throw std::runtime_error("no pipe instance");
    ran client;
    std::atomic<bool> connected{false};
    std::thread run([&] {
        client = runProgram(program, {"--pipe", pipe}, "{}\n");
        // A client that never came must not leave the wait below hanging.
        if (!connected)
            core::Handle(CreateFileW(core::widen(pipe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    });
    verdict v;
    bool came = ConnectNamedPipe(instance.handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    connected = true;
    if (came) {
        v.trusted = service::trusted(s, reinterpret_cast<std::intptr_t>(instance.handle));
        v.found = service::clientImagePath(instance.handle, v.image);
        DWORD written = 0;
        WriteFile(instance.handle, "{}\n", 3, &written, nullptr);
        FlushFileBuffers(instance.handle);
    }
    run.join();
    EXPECT_EQ(client.code, 0u) << program << ": " << client.output;
    return v;
}

TEST(Trusted, AdmitsOnlyTheDesktopClientInTheFolderAboveTheServiceFolder) {
    registrySwitch noSwitch;
    serviceFolder folder;  // root, and the service folder root\service
    fs::path root = folder.root;
    std::string home = folder.home.string();
    const fs::path vesk = root / "Vesk.exe";
    for (const fs::path& p : {vesk, root / "Other.exe", root / "service" / "Vesk.exe", root / "elsewhere" / "Vesk.exe",
                              root / "Vesk.exe.exe"})
        copyPipeClient(p);
    records r(false);

    struct Case {
        std::string program;  // as started
        std::string home;     // the service folder, as written
        bool console;
        bool trusted;
    };
    const Case cases[] = {
        {vesk.string(), home, false, true},
        {upper(vesk.string()), home, false, true},
        {vesk.string(), upper(home), false, true},
        {vesk.string(), home + "\\", false, true},
        {vesk.string(), (root / "x" / ".." / "service").string(), false, true},
        {(root / "Other.exe").string(), home, false, false},
        {(root / "Vesk.exe.exe").string(), home, false, false},
        {(root / "service" / "Vesk.exe").string(), home, false, false},
        {(root / "elsewhere" / "Vesk.exe").string(), home, false, false},
        {vesk.string(), (root / "elsewhere" / "service").string(), false, false},
        {(root / "Other.exe").string(), home, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " with the service in " + c.home + (c.console ? " in debug mode" : ""));
        service::server s{c.home, c.console, *r.core, *r.store};
        verdict v = judge(s, c.program);
        EXPECT_EQ(v.trusted, c.trusted);
        ASSERT_TRUE(v.found);
        EXPECT_TRUE(service::sameWindowsPath(v.image, c.program)) << "the service sees " << v.image;
    }

    // The registry switch admits every client; the path test is not needed then.
    DWORD on = 1;
    ASSERT_TRUE(registrySwitch::set(REG_DWORD, &on, sizeof on));
    service::server s{home, false, *r.core, *r.store};
    EXPECT_TRUE(judge(s, (root / "Other.exe").string()).trusted);
}

}  // namespace
}  // namespace vesk::servicetest
