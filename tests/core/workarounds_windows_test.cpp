// The real core's tests make up what Wine 8 lacks, and only where it is lacking: the
// stand-in bcryptprimitives.dll goes into the system folder only when no library of
// that name with ProcessPrng loads from there (Windows 10 and later, and Wine from 10
// on, have their own).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support.h"

namespace vesk::coretest {
namespace {

// The file's bytes; empty when it cannot be read (or is not there).
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path systemFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    EXPECT_TRUE(length > 0 && length < MAX_PATH);
    return std::filesystem::path(folder) / name;
}

TEST(WineWorkArounds, SystemHasTellsWhatALibraryOfTheSystemFolderExports) {
    struct Case {
        const wchar_t* library;
        const char* function;
        bool has;
    } cases[] = {
        {L"kernel32.dll", "GetTickCount", true},
        {L"iphlpapi.dll", "GetAdaptersAddresses", true},
        {L"kernel32.dll", "VeskNoSuchFunction", false},
        {L"vesk-no-such-library.dll", "ProcessPrng", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function));
        EXPECT_EQ(systemHas(c.library, c.function), c.has);
    }
}

TEST(WineWorkArounds, TheStandInLibraryGoesOnlyWhereTheSystemHasNone) {
    std::filesystem::path file = systemFile(L"bcryptprimitives.dll");
    std::string standIn = contents(standInPrngLibrary());
    ASSERT_FALSE(standIn.empty()) << standInPrngLibrary();
    std::string before = contents(file);
    bool had = systemHas(L"bcryptprimitives.dll", "ProcessPrng");
    // A stand-in that an earlier run of the tests put into this prefix counts as none.
    bool systemsOwn = had && before != standIn;

    ASSERT_EQ(realCoreSystem(), "");
    EXPECT_TRUE(systemHas(L"bcryptprimitives.dll", "ProcessPrng"));
    std::string after = contents(file);
    if (systemsOwn) {
        EXPECT_EQ(after, before) << "the system's own library was replaced";
        EXPECT_NE(after, standIn);
    } else if (!had) {
        EXPECT_EQ(after, standIn) << "the system had no such library, and the stand-in is not there either";
    }
    std::printf("bcryptprimitives.dll: %s\n", systemsOwn ? "the system's own, kept"
                                              : had      ? "the stand-in of an earlier run"
                                                         : "missing, the stand-in put in");
}

}  // namespace
}  // namespace vesk::coretest
