// Flushing the system's DNS resolver cache once the core has changed the routes.
#include "core/core.h"
#include "system_windows.h"

namespace vesk::core {

void flushResolver() {
    using flushFunction = BOOL(WINAPI*)();
    // Looked up once, from the system folder only; skipped when missing.
    static const flushFunction flush = reinterpret_cast<flushFunction>(
        reinterpret_cast<void (*)()>(systemFunction(L"dnsapi.dll", "DnsFlushResolverCache")));
    if (flush != nullptr) flush();
}

}  // namespace vesk::core
