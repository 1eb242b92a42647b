#include "service/paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::service {
namespace {

struct cleanCase {
    std::string_view in;
    std::string_view want;
};

TEST(CleanWindowsPath, Table) {
    const cleanCase cases[] = {
        // Drive letters, both separators, repeated separators, "." and "..".
        {"C:\\Program Files\\Vesk\\Vesk.exe", "C:\\Program Files\\Vesk\\Vesk.exe"},
        {"Z:\\opt\\vesk\\Vesk.exe", "Z:\\opt\\vesk\\Vesk.exe"},
        {"C:/a//b/./c/", "C:\\a\\b\\c"},
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"C:\\a\\b\\..\\..\\..\\..\\Windows", "C:\\Windows"},
        {"c:\\a\\.\\.\\b\\\\\\", "c:\\a\\b"},
        // Roots stay, and ".." never climbs above them.
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"C:\\\\\\", "C:\\"},
        {"C:\\..", "C:\\"},
        {"C:\\.\\..\\.", "C:\\"},
        {"\\", "\\"},
        {"/", "\\"},
        {"\\a\\..\\..\\b\\", "\\b"},
        // Drive-relative paths.
        {"C:", "C:."},
        {"C:.", "C:."},
        {"c:x/y", "c:x\\y"},
        {"C:a\\..\\..\\b", "C:..\\b"},
        // UNC: the server and share belong to the volume and are always rooted.
        {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
        {"//server/share", "\\\\server\\share\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"\\\\server\\share\\..\\..\\x", "\\\\server\\share\\x"},
        {"\\\\server\\..\\x", "\\\\server\\..\\x"},
        // Without a server and a share the leading "\\" is a plain root.
        {"\\\\server", "\\server"},
        {"\\\\server\\\\share\\x", "\\server\\share\\x"},
        {"\\\\\\x", "\\x"},
        {"\\\\", "\\"},
        // Device paths: drive and UNC forms become the plain forms, others keep
        // their device as the volume.
        {"\\\\?\\C:\\Program Files\\Vesk\\Vesk.exe", "C:\\Program Files\\Vesk\\Vesk.exe"},
        {"\\\\.\\C:\\a\\..\\b", "C:\\b"},
        {"//?/C:/a", "C:\\a"},
        {"\\\\?\\C:\\..", "C:\\"},
        {"\\\\?\\UNC\\server\\share\\a", "\\\\server\\share\\a"},
        {"\\\\?\\unc\\server\\share", "\\\\server\\share\\"},
        {"\\\\?\\UNC\\server", "\\\\?\\UNC\\server"},
        {"\\\\.\\pipe\\Vesk", "\\\\.\\pipe\\Vesk"},
        {"\\\\.\\pipe\\a\\..\\..\\..\\Vesk", "\\\\.\\pipe\\Vesk"},
        {"\\\\?\\Volume{1b3c}\\opt\\.\\Vesk.exe", "\\\\?\\Volume{1b3c}\\opt\\Vesk.exe"},
        {"\\\\?\\C:", "\\\\?\\C:"},
        {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
        {"\\\\?\\", "\\?"},
        // Relative paths.
        {"", "."},
        {".", "."},
        {".\\", "."},
        {"a\\..", "."},
        {"a\\b\\..", "a"},
        {"..\\..\\a", "..\\..\\a"},
        {"a/b/../../../c", "..\\c"},
        {"..\\a\\..\\..", "..\\.."},
        // A relative path must not turn into a drive path.
        {"a\\..\\C:\\x", ".\\C:\\x"},
        {".\\c:", ".\\c:"},
        {".\\C:x", ".\\C:x"},
        // Only separators, "." and ".." change: dots, spaces and streams stay.
        {"C:\\Vesk\\Vesk.exe. ", "C:\\Vesk\\Vesk.exe. "},
        {"C:\\Vesk\\...\\x", "C:\\Vesk\\...\\x"},
        {"C:\\Vesk\\Vesk.exe::$DATA", "C:\\Vesk\\Vesk.exe::$DATA"},
        {"C:\\PROGRA~1\\Vesk", "C:\\PROGRA~1\\Vesk"},
    };
    for (const auto& c : cases) {
        const std::string once = cleanWindowsPath(c.in);
        EXPECT_EQ(once, c.want) << "in: " << c.in;
        // Cleaning a clean path changes nothing, so it reads back the same way.
        EXPECT_EQ(cleanWindowsPath(once), once) << "in: " << c.in;
    }
}

TEST(CleanPosixPath, Table) {
    const cleanCase cases[] = {
        {"/opt/vesk/service/../Vesk", "/opt/vesk/Vesk"},
        {"//opt//vesk/", "/opt/vesk"},
        {"///opt/./vesk/.", "/opt/vesk"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/a/b/../../../c", "/c"},
        {"", "."},
        {"./", "."},
        {"a/./b/..", "a"},
        {"../a/../..", "../.."},
        // Backslashes and drive-like names are ordinary characters.
        {"a\\..\\b", "a\\..\\b"},
        {"C:/x", "C:/x"},
        {"/opt/vesk/Vesk ", "/opt/vesk/Vesk "},
    };
    for (const auto& c : cases) {
        const std::string once = cleanPosixPath(c.in);
        EXPECT_EQ(once, c.want) << "in: " << c.in;
        EXPECT_EQ(cleanPosixPath(once), once) << "in: " << c.in;
    }
}

struct joinCase {
    std::string_view folder;
    std::string_view name;
    std::string_view want;
};

TEST(JoinPath, Windows) {
    const joinCase cases[] = {
        {"C:\\opt\\vesk", "Vesk.exe", "C:\\opt\\vesk\\Vesk.exe"},
        {"C:\\opt\\vesk\\", "Vesk.exe", "C:\\opt\\vesk\\Vesk.exe"},
        {"C:\\", "Vesk.exe", "C:\\Vesk.exe"},
        {"C:", "Vesk.exe", "C:Vesk.exe"},
        {"\\\\server\\share", "Vesk.exe", "\\\\server\\share\\Vesk.exe"},
        {"\\\\.\\pipe", "Vesk", "\\\\.\\pipe\\Vesk"},
        {"", "Vesk.exe", "Vesk.exe"},
        {"C:\\a", "..\\b", "C:\\b"},
        // The name is relative to the folder even when it starts with a separator.
        {"C:\\opt", "\\Vesk.exe", "C:\\opt\\Vesk.exe"},
        {"\\", "\\server\\share", "\\server\\share"},
        {".", "C:x", ".\\C:x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinWindowsPath(c.folder, c.name), c.want) << c.folder << " + " << c.name;
    }
}

TEST(JoinPath, Posix) {
    const joinCase cases[] = {
        {"/opt/vesk", "Vesk", "/opt/vesk/Vesk"},
        {"/opt/vesk/", "Vesk", "/opt/vesk/Vesk"},
        {"/", "Vesk", "/Vesk"},
        {"/opt/vesk", "/Vesk", "/opt/vesk/Vesk"},
        {"", "Vesk", "Vesk"},
        {"/opt/vesk", "../Vesk", "/opt/Vesk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinPosixPath(c.folder, c.name), c.want) << c.folder << " + " << c.name;
    }
}

TEST(ParentFolder, Windows) {
    const cleanCase cases[] = {
        {"C:\\opt\\vesk\\service", "C:\\opt\\vesk"},
        {"C:\\opt\\vesk\\service\\", "C:\\opt\\vesk"},
        {"C:/opt/vesk/./service/vesk-service.exe", "C:\\opt\\vesk\\service"},
        {"C:\\svc", "C:\\"},
        {"C:\\", "C:\\"},
        {"\\\\server\\share\\svc", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"\\\\?\\C:\\x\\y\\", "C:\\x"},
        {"C:", "C:.."},
        {"a", "."},
        {".", ".."},
        {"..", "..\\.."},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsParentFolder(c.in), c.want) << "in: " << c.in;
}

TEST(ParentFolder, Posix) {
    const cleanCase cases[] = {
        {"/opt/vesk/service", "/opt/vesk"},
        {"/opt/vesk/service/", "/opt/vesk"},
        {"/opt", "/"},
        {"/", "/"},
        {"a", "."},
        {".", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(posixParentFolder(c.in), c.want) << "in: " << c.in;
}

TEST(SimpleFold, Table) {
    const struct {
        char32_t in;
        char32_t want;
    } cases[] = {
        {U'A', U'a'},          // ASCII
        {U'a', U'a'},          // already folded
        {U'Z', U'z'},          // end of the first run
        {U'\\', U'\\'},        // no case
        {0x00C9, 0x00E9},      // É
        {0x0178, 0x00FF},      // Ÿ
        {0x212A, U'k'},        // KELVIN SIGN (status C)
        {0x017F, U's'},        // LONG S
        {0x1E9E, 0x00DF},      // CAPITAL SHARP S (status S)
        {0x00DF, 0x00DF},      // ß has only a full folding ("ss")
        {0x03C2, 0x03C3},      // FINAL SIGMA
        {0x03A3, 0x03C3},      // Σ
        {0x0130, 0x0130},      // İ folds only under Turkic rules
        {0x0049, 0x0069},      // I
        {0x01C5, 0x01C6},      // ǅ
        {0x0415, 0x0435},      // Cyrillic Е
        {0xAB70, 0x13A0},      // Cherokee folds to the capital
        {0x1C90, 0x10D0},      // Georgian Mtavruli
        {0x10400, 0x10428},    // Deseret
        {0x1E921, 0x1E943},    // last Adlam capital
        {0x1E922, 0x1E922},    // Adlam small letter
        {0x0000, 0x0000},      // below the table
        {0x10FFFF, 0x10FFFF},  // above the table
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(simpleFold(c.in)), static_cast<std::uint32_t>(c.want))
            << std::hex << "U+" << static_cast<std::uint32_t>(c.in);
    }
}

TEST(SimpleFold, FoldedFormsFoldToThemselves) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char32_t f = simpleFold(c);
        ASSERT_EQ(simpleFold(f), f) << std::hex << "U+" << static_cast<std::uint32_t>(c);
    }
}

struct sameCase {
    std::string_view a;
    std::string_view b;
    bool same;
};

// Checks both orders: the comparison must not depend on which side is which.
template <class Same>
void checkSame(const sameCase& c, Same same) {
    EXPECT_EQ(same(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(same(c.b, c.a), c.same) << '"' << c.b << "\" vs \"" << c.a << '"';
}

TEST(SameWindowsPath, LetterCase) {
    const sameCase cases[] = {
        {"C:\\Vesk\\Vesk.exe", "c:\\vesk\\VESK.EXE", true},
        {"C:\\\u00C9lodie", "c:\\\u00E9LODIE", true},  // É, é
        {"\u00C0\u00C9\u00CE\u00D5\u00DC\u0178", "\u00E0\u00E9\u00EE\u00F5\u00FC\u00FF", true},
        {"\u03A3\u0399\u03A3\u03A5\u03A6\u039F\u03A3", "\u03C3\u03B9\u03C3\u03C5\u03C6\u03BF\u03C3", true},
        {"\u041F\u0420\u041E\u0413\u0420\u0410\u041C\u041C\u042B",
         "\u043F\u0440\u043E\u0433\u0440\u0430\u043C\u043C\u044B", true},
        {"\u0531\u0532", "\u0561\u0562", true},  // Armenian
        {"\u01C4", "\u01C6", true},              // Ǆ, ǆ
        {"\u13A0", "\uAB70", true},              // Cherokee
        {"\u1C90", "\u10D0", true},              // Georgian
        // Foldings that Windows does not apply to file names.
        {"Ves\u212A.exe", "Vesk.exe", false},  // KELVIN SIGN
        {"Ves\u212A.exe", "VESK.EXE", false},
        {"Ves\u212A.exe", "ves\u212A.EXE", true},
        {"Ve\u017Fk.exe", "Vesk.exe", false},  // LONG S
        {"Ve\u017Fk.exe", "VESK.exe", false},
        {"\u03C2", "\u03C3", false},  // final sigma
        {"\u03C2", "\u03A3", false},
        {"\u03C2", "\u03C2", true},
        {"\u1E9E", "\u00DF", false},  // ẞ, ß
        {"\u1E9E", "\u1E9E", true},
        {"\u00DF", "ss", false},
        {"\u00DF", "SS", false},
        {"\u2126", "\u03C9", false},          // OHM SIGN
        {"\u212B", "\u00E5", false},          // ANGSTROM SIGN
        {"\u00B5", "\u03BC", false},          // MICRO SIGN
        {"\u01C5", "\u01C6", false},          // ǅ (title case)
        {"\u0130", "i", false},               // İ
        {"\u0131", "I", false},               // ı
        {"\U00010400", "\U00010428", false},  // Deseret
        {"\U00010400", "\U00010400", true},
        // Letters that only look alike.
        {"Vesk.exe", "V\u0435sk.exe", false},  // Cyrillic е
        {"Vesk.exe", "V\u0395sk.exe", false},  // Greek Ε
        {"Vesk.exe", "Vesk.\u0435xe", false},
        {"Vesk.exe", "Vesk\u2024exe", false},  // ONE DOT LEADER
    };
    for (const auto& c : cases) checkSame(c, sameWindowsPath);
}

TEST(SameWindowsPath, BytesThatAreNotUtf8) {
    const sameCase cases[] = {
        {"C:\\a\xFF", "C:\\a\xFF", true},
        {"C:\\a\xFF", "C:\\a\xFE", false},
        {"C:\\a\xFF", "C:\\a", false},
        // Latin-1 É and é are single stray bytes and are not folded.
        {"C:\\\xC9", "C:\\\xE9", false},
        {"C:\\\xC9", "C:\\\xC3\x89", false},
        // A cut-off sequence is not the character it starts.
        {"C:\\\xC3", "C:\\\xC3\xA9", false},
        {"C:\\\xE2\x84", "C:\\\xE2\x84\xAA", false},
        // Overlong forms are not the ASCII letter or separator they spell.
        {"C:\\\xC1\x81", "C:\\A", false},
        {"C:\\\xC1\x81", "C:\\a", false},
        {"C:\\a\xC0\xAF..\xC0\xAF"
         "b",
         "C:\\b", false},
        // Encoded surrogates (unpaired UTF-16 units) equal only themselves.
        {"C:\\\xED\xA0\x80", "C:\\\xED\xA0\x80", true},
        {"C:\\\xED\xA0\x80", "C:\\\xED\xA0\x81", false},
        {"C:\\\xED\xA0\x80", "C:\\\xEF\xBF\xBD", false},
        // Valid characters next to stray bytes still fold.
        {"C:\\\xFF\xC3\x89", "c:\\\xFF\xC3\xA9", true},
    };
    for (const auto& c : cases) checkSame(c, sameWindowsPath);
}

// The trust decision: the client's image path against the client program in the
// folder above the service folder.
TEST(SameWindowsPath, ClientInTheFolderAboveTheService) {
    const std::string home = windowsParentFolder("C:\\Program Files\\Vesk\\service\\vesk-service.exe");
    const std::string expected = joinWindowsPath(windowsParentFolder(home), "Vesk.exe");
    ASSERT_EQ(expected, "C:\\Program Files\\Vesk\\Vesk.exe");

    const struct {
        std::string_view client;
        bool trusted;
    } cases[] = {
        {"C:\\Program Files\\Vesk\\Vesk.exe", true},
        {"c:\\PROGRAM FILES\\vesk\\vesk.EXE", true},
        {"\\\\?\\C:\\Program Files\\Vesk\\Vesk.exe", true},
        {"C:/Program Files/Vesk/Vesk.exe", true},
        {"C:\\Program Files\\Vesk\\service\\..\\Vesk.exe", true},
        {"C:\\..\\..\\Program Files\\.\\Vesk\\Vesk.exe", true},
        {"C:\\Program Files\\Vesk\\Vesk.exe ", false},
        {"C:\\Program Files\\Vesk\\Vesk.exe.", false},
        {"C:\\Program Files\\Vesk\\Vesk.exe:x", false},
        {"C:\\Program Files\\Vesk\\Vesk.exe\\..\\Evil.exe", false},
        {"C:\\Program Files\\Vesk\\V\u0435sk.exe", false},
        {"C:\\Program Files\\Vesk\\Ves\u212A.exe", false},
        {"C:\\Program Files\\Ves\u212A\\Vesk.exe", false},
        {"C:\\Program Files\\Vesk\\Ve\u017Fk.exe", false},
        {"D:\\Program Files\\Vesk\\Vesk.exe", false},
        {"\\\\?\\D:\\Program Files\\Vesk\\Vesk.exe", false},
        {"\\Program Files\\Vesk\\Vesk.exe", false},
        {"\\\\host\\C$\\Program Files\\Vesk\\Vesk.exe", false},
        {"C:\\Program Files\\Vesk.exe", false},
        {"C:\\Program Files\\Vesk\\service\\Vesk.exe", false},
        {"C:\\Program Files\\Vesk\\..\\Evil\\Vesk.exe", false},
        {"C:\\Program Files\\Vesk\\..\\..\\Users\\x\\Vesk.exe", false},
        {"C:\\Users\\x\\Vesk\\Vesk.exe", false},
        {"Program Files\\Vesk\\Vesk.exe", false},
        {"C:Program Files\\Vesk\\Vesk.exe", false},
        {"Vesk.exe", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameWindowsPath(c.client, expected), c.trusted) << c.client;
    }
}

TEST(SameWindowsPath, ClientOnUncAndNonAsciiFolders) {
    const struct {
        std::string_view service;
        std::string_view client;
        bool trusted;
    } cases[] = {
        {"\\\\srv\\apps\\Vesk\\service\\vesk-service.exe", "\\\\SRV\\Apps\\vesk\\Vesk.exe", true},
        {"\\\\srv\\apps\\Vesk\\service\\vesk-service.exe", "\\\\?\\UNC\\srv\\apps\\Vesk\\Vesk.exe", true},
        {"\\\\srv\\apps\\Vesk\\service\\vesk-service.exe", "\\\\srv\\other\\Vesk\\Vesk.exe", false},
        {"\\\\srv\\apps\\service\\vesk-service.exe", "\\\\srv\\apps\\Vesk.exe", true},
        {"\\\\srv\\apps\\service\\vesk-service.exe", "\\\\srv\\Vesk.exe", false},
        {"Z:\\opt\\vesk\\service\\vesk-service.exe", "Z:\\opt\\vesk\\Vesk.exe", true},
        {"Z:\\opt\\vesk\\service\\vesk-service.exe", "z:\\OPT\\Vesk\\vesk.exe", true},
        {"C:\\Users\\\u00C9lodie\\Vesk\\service\\vesk-service.exe", "C:\\USERS\\\u00C9LODIE\\VESK\\VESK.EXE", true},
        {"C:\\Users\\\u00C9lodie\\Vesk\\service\\vesk-service.exe", "C:\\users\\\u00E9lodie\\vesk\\vesk.exe", true},
        {"C:\\Users\\\u00C9lodie\\Vesk\\service\\vesk-service.exe", "C:\\Users\\Elodie\\Vesk\\Vesk.exe", false},
        {"C:\\\u041F\u0430\u0432\u0435\u043B\\service\\vesk-service.exe",
         "C:\\\u043F\u0410\u0412\u0415\u041B\\Vesk.exe", true},
    };
    for (const auto& c : cases) {
        const std::string expected = joinWindowsPath(windowsParentFolder(windowsParentFolder(c.service)), "Vesk.exe");
        EXPECT_EQ(sameWindowsPath(c.client, expected), c.trusted) << c.service << " / " << c.client;
    }
}

// The client's image as the system names it in native form, against the trusted
// client's final path in the same form. Nothing is cleaned: every form that a Win32
// open would have turned into the trusted file (a trailing dot or space, a short
// name, a step) is another path here, and a network path is refused before anything.
TEST(SameNativePath, ClientImageAgainstTheTrustedClient) {
    constexpr std::string_view trusted = "\\Device\\HarddiskVolume3\\Program Files\\Vesk\\Vesk.exe";
    ASSERT_TRUE(isLocalNativePath(trusted));
    const struct {
        std::string_view what;
        std::string_view image;
        bool local;
        bool same;
    } cases[] = {
        {"the client itself", trusted, true, true},
        {"other letter case", "\\device\\harddiskvolume3\\PROGRAM FILES\\vesk\\VESK.EXE", true, true},
        {"the trailing-dot folder", "\\Device\\HarddiskVolume3\\Program Files.\\Vesk\\Vesk.exe", true, false},
        {"a trailing space", "\\Device\\HarddiskVolume3\\Program Files \\Vesk\\Vesk.exe", true, false},
        {"a trailing dot on the program", "\\Device\\HarddiskVolume3\\Program Files\\Vesk\\Vesk.exe.", true, false},
        {"a stream suffix", "\\Device\\HarddiskVolume3\\Program Files\\Vesk\\Vesk.exe::$DATA", true, false},
        {"8.3 names", "\\Device\\HarddiskVolume3\\PROGRA~1\\Vesk\\Vesk.exe", true, false},
        {"an 8.3 program name", "\\Device\\HarddiskVolume3\\Program Files\\Vesk\\VESK~1.EXE", true, false},
        {"a hard link elsewhere", "\\Device\\HarddiskVolume3\\Users\\x\\Vesk.exe", true, false},
        {"the same folders on another volume", "\\Device\\HarddiskVolume4\\Program Files\\Vesk\\Vesk.exe", true, false},
        {"a step back", "\\Device\\HarddiskVolume3\\Program Files\\Vesk\\service\\..\\Vesk.exe", false, false},
        {"a step in place", "\\Device\\HarddiskVolume3\\Program Files\\.\\Vesk\\Vesk.exe", false, false},
        {"an empty element", "\\Device\\HarddiskVolume3\\Program Files\\\\Vesk\\Vesk.exe", false, false},
        {"forward slashes", "\\Device\\HarddiskVolume3/Program Files/Vesk/Vesk.exe", false, false},
        {"a UNC path", "\\Device\\Mup\\server\\share\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"a UNC path to this volume", "\\Device\\Mup\\localhost\\C$\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"a WebDAV path", "\\Device\\Mup\\;WebDavRedirector\\server@SSL@443\\DavWWWRoot\\Vesk\\Vesk.exe", false, false},
        {"a WebDAV path through its redirector", "\\Device\\WebDavRedirector\\server@8080\\DavWWWRoot\\Vesk.exe", false,
         false},
        {"an SMB path through its redirector",
         "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share\\Vesk.exe", false, false},
        {"redirector names in any case", "\\Device\\MUP\\server\\share\\Vesk.exe", false, false},
        {"a Win32 path", "C:\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"a Win32 device path", "\\\\?\\C:\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"a Win32 UNC path", "\\\\server\\share\\Vesk\\Vesk.exe", false, false},
        {"an object-manager drive path", "\\??\\C:\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"an object-manager UNC path", "\\??\\UNC\\server\\share\\Vesk.exe", false, false},
        {"a device alone", "\\Device\\HarddiskVolume3", false, false},
        {"a device and a separator", "\\Device\\HarddiskVolume3\\", false, false},
        {"no device", "\\Device\\\\Program Files\\Vesk\\Vesk.exe", false, false},
        {"nothing", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isLocalNativePath(c.image), c.local) << c.image;
        checkSame({c.image, trusted, c.same}, sameNativePath);
    }
    // Letters are matched as file names are, not by folding alone.
    EXPECT_FALSE(sameNativePath("\\Device\\HarddiskVolume3\\Ves\u212A.exe", "\\Device\\HarddiskVolume3\\Vesk.exe"));
    EXPECT_TRUE(sameNativePath("\\Device\\HarddiskVolume3\\\u00C9lodie\\Vesk.exe",
                               "\\Device\\HarddiskVolume3\\\u00E9LODIE\\vesk.exe"));
    // Two paths that are not local are never the same, not even equal ones.
    EXPECT_FALSE(sameNativePath("\\Device\\Mup\\server\\share\\Vesk.exe", "\\Device\\Mup\\server\\share\\Vesk.exe"));
}

TEST(SamePosixPath, Table) {
    const sameCase cases[] = {
        {"/opt/vesk/Vesk", "/opt/vesk/Vesk", true},          {"/opt/vesk/Vesk", "/opt/vesk/service/../Vesk", true},
        {"/opt/vesk/Vesk", "//opt//vesk/./Vesk/", true},     {"/opt/vesk/Vesk", "/../opt/vesk/Vesk", true},
        {"/opt/vesk/Vesk", "/opt/vesk/vesk", false},         {"/opt/vesk/Vesk", "/opt/Vesk/Vesk", false},
        {"/opt/vesk/Vesk", "/opt/vesk/Vesk ", false},        {"/opt/vesk/Vesk", "/opt/vesk/Vesk.", false},
        {"/opt/vesk/Vesk", "/opt/vesk/V\u0435sk", false},    {"/opt/vesk/Vesk", "/opt/vesk\\Vesk", false},
        {"/opt/vesk/Vesk", "opt/vesk/Vesk", false},          {"/opt/vesk/Vesk", "/opt/Vesk", false},
        {"/opt/vesk/Vesk", "/opt/vesk/service/Vesk", false}, {"/opt/vesk/Vesk", "/opt/vesk/../evil/Vesk", false},
        {"/opt/vesk/Vesk", "/opt/vesk/Ves\u212A", false},    {"/opt/vesk/\xFF", "/opt/vesk/\xFF", true},
        {"/opt/vesk/\xFF", "/opt/vesk/\xFE", false},
    };
    for (const auto& c : cases) checkSame(c, samePosixPath);

    const std::string expected = joinPosixPath(posixParentFolder("/opt/vesk/service"), "Vesk");
    EXPECT_EQ(expected, "/opt/vesk/Vesk");
}

}  // namespace
}  // namespace vesk::service
