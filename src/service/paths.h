#pragma once
// Lexical path handling for the client test: the service admits a client only when
// the client's program is the desktop client installed in the folder above the
// service folder. Paths are UTF-8 texts; nothing here looks at the file system, so
// both rule sets work on every platform.
//
// Cleaning collapses repeated separators, drops "." elements and lets ".." remove
// the element before it. ".." never climbs above a root; at the start of a relative
// path it stays. A trailing separator goes, except for a root; an empty result is
// ".". Nothing else changes: a trailing dot or space, a short (8.3) name or a
// stream suffix ("Vesk.exe::$DATA") is kept, so such a path only ever compares
// unequal to the plain one.
#include <string>
#include <string_view>

namespace vesk::service {

// The Unicode simple case folding of `c` (CaseFolding.txt, statuses C and S):
// "É" gives "é", U+212A KELVIN SIGN gives "k", U+1E9E gives U+00DF, U+03C2 FINAL
// SIGMA gives U+03C3. Code points without one stay as they are.
char32_t simpleFold(char32_t c);

// Cleans a Windows path. "\" and "/" both separate and come out as "\". The volume
// is kept as written:
//   "C:\a", "C:a"            drive letter; "C:a" (and "C:", cleaned to "C:.") is
//                            relative to the drive's current folder
//   "\\server\share\a"       UNC; the share's root is "\\server\share\"
//   "\\?\C:\a", "\\.\C:\a"   the same file as "C:\a", cleaned to it
//   "\\?\UNC\server\share\a" the same file as "\\server\share\a", cleaned to it
//   "\\.\pipe\x", "\\?\Volume{...}\a"
//                            other device paths: "\\.\" or "\\?\" and the device
//                            name are the volume, kept as written
//   "\a"                     rooted on the current drive
// A "\\" that is not followed by a server and a share name is read as a plain
// root. A relative result whose first element looks like a drive ("C:") gets ".\"
// in front, so it stays relative when read again.
std::string cleanWindowsPath(std::string_view path);

// Cleans a POSIX path: "/" separates ("\" is an ordinary character); a leading
// "//" is a plain root.
std::string cleanPosixPath(std::string_view path);

// `folder` and `name` joined with one separator and cleaned. `name` is always read
// relative to `folder` (leading separators in it are ignored; ".." in it climbs).
std::string joinWindowsPath(std::string_view folder, std::string_view name);
std::string joinPosixPath(std::string_view folder, std::string_view name);

// The folder that holds `path`, lexically: `path` joined with "..". A root is its
// own parent ("C:\" for "C:\a" and for "C:\"); a relative path climbs into ".."
// ("." gives "..").
std::string windowsParentFolder(std::string_view path);
std::string posixParentFolder(std::string_view path);

// Whether two Windows paths name the same file without regard to letter case: both
// are cleaned, then compared character by character after simple case folding, but
// only where the two characters are each other's simple upper- and lower-case forms
// ("É"/"é", "Σ"/"σ"), which is how Windows itself matches file names. Windows keeps
// apart what folding alone would join, so these compare unequal: U+212A KELVIN SIGN
// and "k", U+017F LONG S and "s", U+03C2 FINAL SIGMA and "σ", U+1E9E and "ß", and
// every pair above U+FFFF. A byte that is not part of well-formed UTF-8 equals only
// the same byte.
bool sameWindowsPath(std::string_view a, std::string_view b);

// Native (NT) paths, as the system names a process's image (QueryFullProcessImageNameW
// with PROCESS_NAME_NATIVE) and an open file (GetFinalPathNameByHandleW with
// VOLUME_NAME_NT): "\Device\HarddiskVolume3\Program Files\Vesk\Vesk.exe". They are
// taken as the system gives them and never cleaned: a trailing dot or space, a short
// (8.3) name or a stream suffix stays and makes the path another one.
//
// Whether `path` is a native path on a local volume: "\Device\" and a device name,
// then a file below it, with no empty, "." or ".." element. A path through a network
// redirector (UNC and WebDAV: "\Device\Mup\...", "\Device\LanmanRedirector\...",
// "\Device\WebDavRedirector\..."), a Win32 or object-manager form ("C:\...",
// "\\server\...", "\??\...", "\\?\...") and anything else is not.
bool isLocalNativePath(std::string_view path);

// Whether two native paths name the same file: character by character, letters
// matched as sameWindowsPath matches them (the file system's own rule), nothing
// cleaned. Both must be local native paths.
bool sameNativePath(std::string_view a, std::string_view b);

// Whether two POSIX paths are the same once cleaned; letter case counts.
bool samePosixPath(std::string_view a, std::string_view b);

}  // namespace vesk::service
