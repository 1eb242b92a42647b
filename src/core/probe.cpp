// The readiness probe's request and the reading of its answer's head.
#include "core/probe_http.h"

namespace vesk::core {

std::string probeRequest(std::int64_t port, std::string_view secret) {
    return "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           std::string(secret) + "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
}

bool probeHeadComplete(std::string_view received) { return received.find("\r\n\r\n") != std::string_view::npos; }

int probeStatus(std::string_view head) {
    // The shortest head accepted is 12 characters, as in "HTTP/1.1 200": index 7 is the minor
    // version, which may be any character, index 8 the space, and 9 to 11 the code.
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return 0;
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        code = code * 10 + (head[i] - '0');
    }
    // A fourth digit is refused, so "HTTP/1.1 2000" gives 0 and not 200.
    if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return 0;
    return code;
}

}  // namespace vesk::core
