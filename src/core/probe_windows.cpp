// The readiness probe with WinHTTP, bypassing any configured proxy.
#include "core/system_windows.h"  // windows.h before winhttp.h

#include <winhttp.h>

#include <algorithm>
#include <string>

#include "core/probe.h"

namespace vesk::core {

namespace {

struct Internet {
    HINTERNET handle = nullptr;
    explicit Internet(HINTERNET value) : handle(value) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

using clock = std::chrono::steady_clock;

// What is left of the request's limit, in milliseconds; at least 1 so that WinHTTP
// does not take 0 as "no limit".
int left(clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 1 << 30));
}

}  // namespace

int probe(std::int64_t port, std::string_view secret, std::chrono::milliseconds limit) {
    if (port < 1 || port > 65535) return 0;
    if (secret.find_first_of("\r\n") != std::string_view::npos) return 0;
    auto deadline = clock::now() + limit;

    Internet session(WinHttpOpen(L"vesk-service", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.handle == nullptr) return 0;
    Internet connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0));
    if (connection.handle == nullptr) return 0;
    Internet request(WinHttpOpenRequest(connection.handle, L"GET", L"/version", nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (request.handle == nullptr) return 0;

    // Each phase gets what is left of the one limit.
    int ms = left(deadline);
    if (!WinHttpSetTimeouts(request.handle, ms, ms, ms, ms)) return 0;
    std::wstring header = L"Authorization: Bearer " + widen(secret);
    if (!WinHttpSendRequest(request.handle, header.c_str(), static_cast<DWORD>(header.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return 0;
    if (clock::now() >= deadline) return 0;
    ms = left(deadline);
    if (!WinHttpSetTimeouts(request.handle, ms, ms, ms, ms)) return 0;
    if (!WinHttpReceiveResponse(request.handle, nullptr)) return 0;
    if (clock::now() > deadline) return 0;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return static_cast<int>(status);
}

}  // namespace vesk::core
