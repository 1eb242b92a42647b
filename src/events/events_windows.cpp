// The Windows sink: the Application event log under the source "VeskService", whose
// message table (events.mc) is a resource of vesk-service.exe itself.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "events/events.h"
#include "events/events_windows.h"
#include "system_windows.h"

namespace vesk::events {
namespace {

// The event source's key. An installer makes it; otherwise the service does, at its
// start as LocalSystem, so that a service registered by hand gets readable events too.
constexpr wchar_t sourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskService";
// Error, warning and information.
constexpr DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

struct registryKey {
    HKEY handle = nullptr;
    registryKey() = default;
    registryKey(const registryKey&) = delete;
    registryKey& operator=(const registryKey&) = delete;
    ~registryKey() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

// Makes the event source's key when it is missing; an existing key is the
// installer's and is left as it is. A key that cannot be completed is removed again.
void registerSource() {
    {
        registryKey existing;
        LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, KEY_QUERY_VALUE, &existing.handle);
        if (opened != ERROR_FILE_NOT_FOUND) return;
    }
    // This program holds the message table.
    std::wstring path = ownProgramPath();
    if (path.empty()) return;
    registryKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &key.handle, &disposition) != ERROR_SUCCESS)
        return;
    if (disposition != REG_CREATED_NEW_KEY) return;
    auto bytes = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    DWORD types = typesSupported;
    bool complete = RegSetValueExW(key.handle, L"EventMessageFile", 0, REG_EXPAND_SZ,
                                   reinterpret_cast<const BYTE*>(path.c_str()), bytes) == ERROR_SUCCESS &&
                    RegSetValueExW(key.handle, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                   sizeof types) == ERROR_SUCCESS;
    if (!complete) RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey);
}

// The registered source, for the life of the sink.
struct eventSource {
    HANDLE handle = nullptr;
    explicit eventSource(HANDLE h) : handle(h) {}
    eventSource(const eventSource&) = delete;
    eventSource& operator=(const eventSource&) = delete;
    ~eventSource() { DeregisterEventSource(handle); }
};

WORD eventType(severity level) {
    switch (level) {
        case severity::error: return EVENTLOG_ERROR_TYPE;
        case severity::warning: return EVENTLOG_WARNING_TYPE;
        case severity::information: break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

std::wstring eventLogField(std::string_view field) {
    std::wstring out = widen(field);
    for (wchar_t& c : out)
        if (c == L'%') c = L'\uFF05';
    if (out.size() > eventLogFieldUnits) {
        std::size_t keep = eventLogFieldUnits;
        // A high surrogate at the cut would be left without its pair.
        if (out[keep - 1] >= 0xD800 && out[keep - 1] <= 0xDBFF) --keep;
        out.resize(keep);
    }
    return out;
}

sink platformSink() {
    registerSource();
    std::wstring name = widen(sourceName);
    HANDLE handle = RegisterEventSourceW(nullptr, name.c_str());
    if (handle == nullptr) return {};
    auto source = std::make_shared<eventSource>(handle);
    return [source](const event& e) {
        std::vector<std::wstring> fields;
        fields.reserve(e.fields.size());
        for (const std::string& field : e.fields) fields.push_back(eventLogField(field));
        std::vector<const wchar_t*> strings;
        for (const std::wstring& field : fields) strings.push_back(field.c_str());
        ReportEventW(source->handle, eventType(e.level), 0, windowsEventId(e.which, e.level), nullptr,
                     static_cast<WORD>(strings.size()), 0, strings.empty() ? nullptr : strings.data(), nullptr);
    };
}

}  // namespace vesk::events
