// The stand-in's control API: "/version" behind a bearer secret.
#include <string>

#include "standin.h"

namespace standin {

namespace {

// Folds only ASCII capitals, by adding 32 ("A" is 65, "a" is 97), so the result does not depend on
// the locale.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string response(int status, std::string_view body) {
    // Other codes get the plain word "Status": 503 gives "HTTP/1.1 503 Status".
    const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : status == 404 ? "Not Found" : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

std::string answer(std::string_view head, std::string_view secret, int okStatus) {
    // Without a line end the whole head is the request line and the loop below is skipped, so a
    // GET of /version ends in 401.
    std::size_t end = head.find("\r\n");
    std::string_view requestLine = head.substr(0, end);
    // The path needs a space on both sides, so "/version?x" is 404. This comes before the secret
    // is looked at, so a wrong path is 404 with or without it.
    if (requestLine.substr(0, requestLine.find(' ')) != "GET" ||
        requestLine.find(" /version ") == std::string_view::npos)
        return response(404, "{\"message\":\"not found\"}");
    bool authorized = false;
    while (end != std::string_view::npos) {
        std::size_t start = end + 2;
        end = head.find("\r\n", start);
        std::string_view line = head.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
        // The empty line closes the headers; nothing after it is read.
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // When the header is repeated, the last one decides. "Bearer" and the secret are compared
        // with case.
        if (sameLetters(trim(line.substr(0, colon)), "authorization"))
            authorized = trim(line.substr(colon + 1)) == "Bearer " + std::string(secret);
    }
    if (!authorized) return response(401, "{\"message\":\"Unauthorized\"}");
    return response(okStatus, "{\"version\":\"stand-in\"}");
}

}  // namespace standin
