// Network adapters by friendly name, on Windows (GetAdaptersAddresses).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "core/adapter.h"
#include "system_windows.h"

namespace vesk::core {

namespace {

using listFunction = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// Every adapter's friendly name, UTF-16; empty when the list cannot be had.
std::vector<std::wstring> friendlyNames() {
    // From the system folder only, as every system function this program calls by name.
    static const listFunction list = reinterpret_cast<listFunction>(
        reinterpret_cast<void (*)()>(systemFunction(L"iphlpapi.dll", "GetAdaptersAddresses")));
    std::vector<std::wstring> names;
    if (list == nullptr) return names;
    // Only the names are wanted: no addresses of any kind.
    constexpr ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                            GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
    ULONG size = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes it and the next: a few tries.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<unsigned char[]>(size);
        result = list(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()), &size);
    }
    if (result != NO_ERROR) return names;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()); a != nullptr; a = a->Next)
        if (a->FriendlyName != nullptr) names.emplace_back(a->FriendlyName);
    return names;
}

}  // namespace

std::vector<std::string> adapterNames() {
    std::vector<std::string> names;
    for (const std::wstring& name : friendlyNames()) names.push_back(narrow(name));
    return names;
}

bool adapterPresent(std::string_view name) {
    std::wstring wanted = widen(name);
    for (const std::wstring& have : friendlyNames())
        if (CompareStringOrdinal(have.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
    return false;
}

}  // namespace vesk::core
