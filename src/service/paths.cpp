#include "service/paths.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "json/utf8.h"

namespace vesk::service {
namespace {

// One run of the simple case folding: first, first + stride, ... up to last fold to
// themselves plus delta. `pair`: each of them and its folded form are each other's
// simple upper- and lower-case forms, in the Basic Multilingual Plane.
struct foldRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
    bool pair;
};

constexpr foldRun foldRuns[] = {
#include "service/case_fold.inc"
};

static_assert(std::size(foldRuns) > 0);

// The run that folds `c`, or null.
const foldRun* findRun(char32_t c) {
    // The last run whose first code point is not above c.
    const foldRun* run = std::upper_bound(std::begin(foldRuns), std::end(foldRuns), c,
                                          [](char32_t value, const foldRun& r) { return value < r.first; });
    if (run == std::begin(foldRuns)) return nullptr;
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0) return nullptr;
    return run;
}

char32_t applyRun(char32_t c, const foldRun& run) {
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// Folding as file names on Windows see it: only within upper/lower-case pairs.
char32_t pairFold(char32_t c) {
    const foldRun* run = findRun(c);
    return run != nullptr && run->pair ? applyRun(c, *run) : c;
}

// One step through UTF-8 text: a code point, or a byte that is not part of a
// well-formed sequence.
struct textUnit {
    char32_t value;  // the code point, or the stray byte
    bool valid;
};

textUnit nextUnit(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    if (p[0] < 0x80) {
        ++i;
        return {p[0], true};
    }
    const std::size_t length = json::utf8Sequence(p, s.size() - i);
    if (length == 0) {
        ++i;
        return {p[0], false};
    }
    // The payload bits of the lead byte, then six from each continuation byte.
    char32_t c = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
    i += length;
    return {c, true};
}

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }
bool isPosixSeparator(char c) { return c == '/'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool startsWithDrive(std::string_view s) { return s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':'; }

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The part of a path before its elements.
struct pathHead {
    std::string volume;  // as it is written out ("C:", "\\server\share", "\\.\pipe")
    bool rooted = false;
    bool bare = false;     // a device volume with nothing after it: written alone
    std::size_t rest = 0;  // where the elements start
};

// The element of `path` that starts at `from`: up to the next separator.
std::string_view windowsElement(std::string_view path, std::size_t from) {
    std::size_t end = from;
    while (end < path.size() && !isWindowsSeparator(path[end])) ++end;
    return path.substr(from, end - from);
}

// "server\share" at `from`: both names present, one separator between them. Sets
// the volume and where its elements start.
bool readUnc(std::string_view path, std::size_t from, pathHead& head) {
    std::string_view server = windowsElement(path, from);
    std::size_t at = from + server.size();
    if (server.empty() || at >= path.size()) return false;
    std::string_view share = windowsElement(path, at + 1);
    if (share.empty()) return false;
    head.volume = "\\\\";
    head.volume.append(server).append("\\").append(share);
    head.rooted = true;
    head.rest = at + 1 + share.size();
    return true;
}

pathHead windowsHead(std::string_view path) {
    pathHead head;
    if (startsWithDrive(path)) {
        head.volume = path.substr(0, 2);
        head.rooted = path.size() > 2 && isWindowsSeparator(path[2]);
        head.rest = 2;
        return head;
    }
    if (path.size() < 2 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1])) {
        head.rooted = !path.empty() && isWindowsSeparator(path[0]);
        return head;
    }
    // "\\?\" and "\\.\": the Win32 device namespace.
    if (path.size() > 4 && (path[2] == '?' || path[2] == '.') && isWindowsSeparator(path[3])) {
        std::string_view name = windowsElement(path, 4);
        std::size_t after = 4 + name.size();
        if (name.size() == 2 && startsWithDrive(name) && after < path.size()) {
            head.volume = name;  // "\\?\C:\a" is "C:\a"
            head.rooted = true;
            head.rest = after;
            return head;
        }
        if (equalsAsciiNoCase(name, "UNC") && after < path.size() && readUnc(path, after + 1, head)) return head;
        if (!name.empty()) {
            head.volume = "\\\\";
            head.volume.append(1, path[2]).append("\\").append(name);
            head.rooted = after < path.size();
            head.bare = !head.rooted;
            head.rest = after;
            return head;
        }
    }
    if (readUnc(path, 2, head)) return head;
    head.rooted = true;  // "\\" without a server and share: a plain root
    return head;
}

// The elements of `rest` with "." gone and ".." applied.
template <class IsSeparator>
std::vector<std::string_view> cleanElements(std::string_view rest, bool rooted, IsSeparator isSeparator) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSeparator(rest[i])) ++i;
        std::size_t end = i;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        std::string_view element = rest.substr(i, end - i);
        i = end;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
                continue;
            }
            if (rooted) continue;  // nothing above the root
        }
        out.push_back(element);
    }
    return out;
}

// Writes out a cleaned path.
std::string assemble(const pathHead& head, const std::vector<std::string_view>& elements, char separator) {
    std::string out = head.volume;
    if (head.bare) return out;
    if (head.rooted) out += separator;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) out += separator;
        out.append(elements[k]);
    }
    if (!head.rooted && elements.empty()) out += '.';
    return out;
}

// `name` joined to the cleaned `folder`; `clean` cleans the result.
template <class IsSeparator, class Clean>
std::string join(std::string_view folder, std::string_view name, char separator, IsSeparator isSeparator, Clean clean) {
    std::string out = clean(folder);
    while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
    if (!isSeparator(out.back())) out += separator;
    out.append(name);
    return clean(out);
}

}  // namespace

char32_t simpleFold(char32_t c) {
    const foldRun* run = findRun(c);
    return run != nullptr ? applyRun(c, *run) : c;
}

std::string cleanWindowsPath(std::string_view path) {
    const pathHead head = windowsHead(path);
    const auto elements = cleanElements(path.substr(head.rest), head.rooted, isWindowsSeparator);
    // "C:" as the first element of a relative path would read as a drive.
    if (head.volume.empty() && !head.rooted && !elements.empty() && startsWithDrive(elements.front())) {
        return ".\\" + assemble(head, elements, '\\');
    }
    return assemble(head, elements, '\\');
}

std::string cleanPosixPath(std::string_view path) {
    pathHead head;
    head.rooted = !path.empty() && path[0] == '/';
    return assemble(head, cleanElements(path, head.rooted, isPosixSeparator), '/');
}

std::string joinWindowsPath(std::string_view folder, std::string_view name) {
    return join(folder, name, '\\', isWindowsSeparator, cleanWindowsPath);
}

std::string joinPosixPath(std::string_view folder, std::string_view name) {
    return join(folder, name, '/', isPosixSeparator, cleanPosixPath);
}

std::string windowsParentFolder(std::string_view path) { return joinWindowsPath(path, ".."); }

std::string posixParentFolder(std::string_view path) { return joinPosixPath(path, ".."); }

// Letter case aside as Windows matches file names; nothing cleaned.
bool sameFolded(std::string_view x, std::string_view y) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() && j < y.size()) {
        const textUnit u = nextUnit(x, i);
        const textUnit v = nextUnit(y, j);
        if (u.valid != v.valid) return false;
        if (u.valid ? pairFold(u.value) != pairFold(v.value) : u.value != v.value) return false;
    }
    return i == x.size() && j == y.size();
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
    return sameFolded(cleanWindowsPath(a), cleanWindowsPath(b));
}

bool isLocalNativePath(std::string_view path) {
    constexpr std::string_view device = "\\Device\\";
    if (path.size() <= device.size() || !equalsAsciiNoCase(path.substr(0, device.size()), device)) return false;
    // "/" separates nothing in a native path, and no file name holds one.
    if (path.find('/') != std::string_view::npos) return false;
    std::string_view rest = path.substr(device.size());
    std::string_view name = windowsElement(rest, 0);
    // The redirectors: every network file, whatever form it was asked for in, is theirs.
    for (std::string_view remote : {"Mup", "LanmanRedirector", "WebDavRedirector", "MailslotRedirector", "RdpDr",
                                    "Vboxminirdr", "P9Rdr", "CscRedirector", "NfsRedirector"})
        if (equalsAsciiNoCase(name, remote)) return false;
    if (name.empty() || name.size() == rest.size()) return false;  // a device alone is no file
    rest.remove_prefix(name.size() + 1);
    // Every element present and none a step: the system never gives one, so one is forged.
    for (;;) {
        std::string_view element = windowsElement(rest, 0);
        if (element.empty() || element == "." || element == "..") return false;
        if (element.size() == rest.size()) return true;
        rest.remove_prefix(element.size() + 1);
    }
}

bool sameNativePath(std::string_view a, std::string_view b) {
    return isLocalNativePath(a) && isLocalNativePath(b) && sameFolded(a, b);
}

bool samePosixPath(std::string_view a, std::string_view b) { return cleanPosixPath(a) == cleanPosixPath(b); }

}  // namespace vesk::service
