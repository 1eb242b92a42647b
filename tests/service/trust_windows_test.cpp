// The client test on Windows, in this process: the registry switch as each kind of
// value, and the client's program as the service sees it through the pipe, with
// the pipe client started from one folder or another under one name or another.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "helpers_windows.h"
#include "records.h"
#include "running.h"
#include "service/endpoint.h"
#include "service/paths.h"
#include "service/pipe_windows.h"
#include "service/trust_windows.h"
#include "system_windows.h"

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
    std::string native;  // the image path in native form
};

verdict judge(const service::server& s, const std::string& program) {
    std::string pipe = uniquePipe();
    SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    DWORD error = 0;
    vesk::Handle instance(service::pipeInstances(vesk::widen(pipe), plain)(true, error));
    if (!instance) throw std::runtime_error("no pipe instance");
    ran client;
    std::atomic<bool> connected{false};
    std::thread run([&] {
        client = runProgram(program, {"--pipe", pipe}, "{}\n");
        // A client that never came must not leave the wait below hanging.
        if (!connected)
            vesk::Handle(CreateFileW(vesk::widen(pipe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    });
    verdict v;
    bool came = ConnectNamedPipe(instance.handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    connected = true;
    if (came) {
        v.trusted = service::trusted(s, reinterpret_cast<std::intptr_t>(instance.handle));
        v.found = service::clientImagePath(instance.handle, v.image);
        std::uint32_t processId = 0;
        service::clientImagePath(instance.handle, v.native, processId, true);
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

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A folder `link` that leads to the folder `target`. On Windows a junction. Wine has
// none (FSCTL_SET_REPARSE_POINT gives ERROR_NOT_SUPPORTED and CreateSymbolicLinkW
// does nothing), but a folder that is a symbolic link on the Linux side reads as a
// folder through Wine, and GetFinalPathNameByHandleW resolves it as Windows resolves
// a junction: under Wine the link is made so, with ln run as a Linux program.
// Removed, without what it leads to, when it goes.
struct folderLink {
    folderLink(const fs::path& link, const fs::path& target) : path(link) {
        made = underWine() ? unixLink(target) : junction(target);
    }
    ~folderLink() {
        if (!made) return;
        if (underWine()) {
            runUnix({"/bin/rm", "-f", unixName(path)});
            coretest::waitUntil([&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; },
                                std::chrono::seconds(10));
        } else {
            RemoveDirectoryW(path.c_str());
        }
    }
    folderLink(const folderLink&) = delete;
    folderLink& operator=(const folderLink&) = delete;

    bool junction(const fs::path& target) {
        if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
        vesk::Handle folder(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder) return false;
        // REPARSE_DATA_BUFFER for a mount point: the NT target, then an empty print name.
        const std::wstring name = L"\\??\\" + fs::absolute(target).wstring();
        const std::size_t nameBytes = name.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(8 + 8 + nameBytes + 2 * sizeof(wchar_t), 0);
        auto put16 = [&](std::size_t at, std::size_t value) {
            buffer[at] = static_cast<unsigned char>(value);
            buffer[at + 1] = static_cast<unsigned char>(value >> 8);
        };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, sizeof tag);
        put16(4, buffer.size() - 8);  // ReparseDataLength
        put16(8, 0);                  // SubstituteNameOffset
        put16(10, nameBytes);         // SubstituteNameLength
        put16(12, nameBytes + 2);     // PrintNameOffset
        put16(14, 0);                 // PrintNameLength
        std::memcpy(buffer.data() + 16, name.data(), nameBytes);
        DWORD got = 0;
        return DeviceIoControl(folder.handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                               nullptr, 0, &got, nullptr);
    }

    static std::string unixName(const fs::path& windowsPath) {
        using unixNameFunction = char*(CDECL*)(const wchar_t*);
        auto function = reinterpret_cast<unixNameFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        if (function == nullptr) return {};
        char* name = function(fs::absolute(windowsPath).c_str());
        if (name == nullptr) return {};
        std::string out(name);
        HeapFree(GetProcessHeap(), 0, name);
        return out;
    }

    // Wine starts a Linux program given by its path on the Z: drive, and does not wait
    // for it: its effect is waited for by the caller.
    static bool runUnix(const std::vector<std::string>& arguments) {
        std::wstring line = L"Z:" + vesk::widen(arguments[0]);
        for (std::size_t i = 1; i < arguments.size(); ++i) line += L" \"" + vesk::widen(arguments[i]) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return false;
        vesk::Handle process(info.hProcess), thread(info.hThread);
        WaitForSingleObject(process.handle, 10000);
        return true;
    }

    bool unixLink(const fs::path& target) {
        const std::string from = unixName(target), to = unixName(path);
        if (from.empty() || to.empty() || !runUnix({"/bin/ln", "-s", from, to})) return false;
        return coretest::waitUntil(
            [&] {
                DWORD attributes = GetFileAttributesW(path.c_str());
                return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            },
            std::chrono::seconds(10));
    }

    fs::path path;
    bool made = false;
};

fs::path shortPath(const fs::path& path) {
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    return n == 0 ? fs::path() : fs::path(std::wstring(buffer.data(), n));
}

// A path that keeps a trailing dot: Win32 would drop it, "\\?\" passes it through.
std::wstring verbatim(const fs::path& path) { return L"\\\\?\\" + fs::absolute(path).wstring(); }

// The client's image as the system names it, never opened by the service, against
// the trusted client's final path, which the service opens itself: the service's
// folder may be reached through a junction or short names; a client started from a
// folder that Win32 would rename into the install folder (a trailing dot), a copy
// or a hard link in another folder, is refused. Network paths are refused by the
// path test itself (SameNativePath), since Wine runs nothing from a share.
TEST(Trusted, ComparesTheClientsNativeImageWithTheTrustedClientsFinalPath) {
    registrySwitch noSwitch;
    serviceFolder folder;
    const fs::path install = folder.root / "Vesk Desktop Client";  // a name with a short form
    const fs::path home = install / "service";
    const fs::path vesk = install / "Vesk.exe";
    fs::create_directories(home);
    copyPipeClient(vesk);
    copyPipeClient(folder.root / "copy" / "Vesk.exe");
    fs::create_directories(folder.root / "linked");
    ASSERT_TRUE(CreateHardLinkW((folder.root / "linked" / "Vesk.exe").c_str(), vesk.c_str(), nullptr))
        << GetLastError();
    fs::create_directories(folder.root / "empty" / "service");
    // A folder a standard user may make beside the install folder, with a client of its
    // own. Wine drops the trailing dot even from a "\\?\\" path (the folder and the
    // program started from it are the install folder's own): there the path test alone
    // shows it (SameNativePath).
    const std::wstring dotted = verbatim(folder.root / "Vesk Desktop Client.");
    if (!underWine()) {
        ASSERT_TRUE(CreateDirectoryW(dotted.c_str(), nullptr)) << GetLastError();
        ASSERT_TRUE(CopyFileW(vesk.c_str(), (dotted + L"\\Vesk.exe").c_str(), FALSE)) << GetLastError();
    }
    records r(false);

    const fs::path shortInstall = shortPath(install);
    ASSERT_FALSE(shortInstall.empty()) << GetLastError();
    ASSERT_NE(shortInstall.filename(), install.filename()) << "the folder has a short name of its own";
    folderLink link(folder.root / "junction", install);
    if (!link.made) GTEST_SKIP() << "no junction, nor a folder link, can be made here";

    std::string trustedFinal;
    ASSERT_TRUE(service::finalNativePath(vesk.string(), trustedFinal));
    EXPECT_TRUE(service::isLocalNativePath(trustedFinal)) << trustedFinal;

    struct Case {
        std::string what;
        std::string program;  // as started
        fs::path home;        // the service folder, as written
        bool trusted;
    };
    const Case cases[] = {
        {"the same paths", vesk.string(), home, true},
        {"the service folder in short names", vesk.string(), shortInstall / "service", true},
        {"the service folder through a junction", vesk.string(), link.path / "service", true},
        {"the client started by the verbatim path", vesk::narrow(verbatim(vesk)), home, true},
        {"a client in the trailing-dot folder", vesk::narrow(dotted + L"\\Vesk.exe"), home, false},
        {"a copy in another folder", (folder.root / "copy" / "Vesk.exe").string(), home, false},
        {"a hard link in another folder", (folder.root / "linked" / "Vesk.exe").string(), home, false},
        {"no client above the service folder", vesk.string(), folder.root / "empty" / "service", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (underWine() && c.program.find("Client.\\") != std::string::npos) continue;
        service::server s{c.home.string(), false, *r.core, *r.store};
        verdict v = judge(s, c.program);
        EXPECT_EQ(v.trusted, c.trusted) << "the service sees " << v.native;
        EXPECT_TRUE(service::isLocalNativePath(v.native)) << v.native;
        EXPECT_EQ(service::trustedImage(s, v.native), c.trusted);
    }

    // Started by its short name or through a junction, the client is admitted only when
    // the system names its image by the install folder's own path: the long names,
    // after the junction (Wine does; Windows may keep the names as opened, and the
    // client is then refused, the safe way).
    for (const fs::path& started : {shortInstall / "Vesk.exe", link.path / "Vesk.exe"}) {
        SCOPED_TRACE(started.string());
        service::server s{home.string(), false, *r.core, *r.store};
        verdict v = judge(s, started.string());
        EXPECT_EQ(v.trusted, service::sameNativePath(v.native, trustedFinal)) << v.native;
    }

    // The image path is only compared: a path that names no file is no error.
    service::server s{home.string(), false, *r.core, *r.store};
    EXPECT_TRUE(service::trustedImage(s, trustedFinal));
    EXPECT_FALSE(service::trustedImage(s, trustedFinal + "x"));
    EXPECT_FALSE(service::trustedImage(s, "\\Device\\Mup\\localhost\\share\\Vesk.exe"));
    EXPECT_FALSE(service::trustedImage(s, vesk.string())) << "a Win32 path is not the system's name for an image";

    std::string named;
    ASSERT_TRUE(service::finalNativePath((shortInstall / "Vesk.exe").string(), named));
    EXPECT_TRUE(service::sameNativePath(named, trustedFinal)) << named;
    ASSERT_TRUE(service::finalNativePath((link.path / "Vesk.exe").string(), named));
    EXPECT_TRUE(service::sameNativePath(named, trustedFinal)) << named;
    EXPECT_FALSE(service::finalNativePath((folder.root / "missing.exe").string(), named));
    // Remove the verbatim folder, which the folder's own cleanup may not reach by Win32 names.
    if (!underWine()) {
        DeleteFileW((dotted + L"\\Vesk.exe").c_str());
        RemoveDirectoryW(dotted.c_str());
    }
}

// Every refused client is told to the event seam with its process id and program, in
// service mode; an admitted one, and any client in debug mode, is not.
TEST(Trusted, ARefusedClientIsReported) {
    registrySwitch noSwitch;
    serviceFolder folder;
    const fs::path vesk = folder.root / "Vesk.exe";
    const fs::path other = folder.root / "Refused.exe";
    copyPipeClient(vesk);
    copyPipeClient(other);
    records r(false);
    eventLog log;

    service::server debug{folder.home.string(), true, *r.core, *r.store};
    EXPECT_TRUE(judge(debug, other.string()).trusted);
    service::server s{folder.home.string(), false, *r.core, *r.store};
    EXPECT_TRUE(judge(s, vesk.string()).trusted);
    EXPECT_TRUE(log.of(events::id::clientUntrusted).empty());

    verdict refused = judge(s, other.string());
    EXPECT_FALSE(refused.trusted);
    std::vector<events::event> told = log.of(events::id::clientUntrusted);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, events::severity::warning);
    ASSERT_EQ(told[0].fields.size(), 2u);
    EXPECT_NE(told[0].fields[0], "0");
    EXPECT_EQ(told[0].fields[0].find_first_not_of("0123456789"), std::string::npos) << told[0].fields[0];
    EXPECT_EQ(told[0].fields[1], refused.image);
}

}  // namespace
}  // namespace vesk::servicetest
