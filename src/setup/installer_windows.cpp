#include "setup/installer_windows.h"

namespace vesk::setup {
namespace {

// One owned installer record.
struct msiRecord {
    MSIHANDLE handle = 0;
    explicit msiRecord(MSIHANDLE h) : handle(h) {}
    ~msiRecord() {
        if (handle != 0) MsiCloseHandle(handle);
    }
    msiRecord(const msiRecord&) = delete;
    msiRecord& operator=(const msiRecord&) = delete;
};

}  // namespace

void logLine(MSIHANDLE install, const std::wstring& text) {
    msiRecord record(MsiCreateRecord(0));
    if (record.handle == 0) return;
    MsiRecordSetStringW(record.handle, 0, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.handle);
}

bool property(MSIHANDLE install, const wchar_t* name, std::wstring& value) {
    DWORD size = 0;
    wchar_t none[1] = L"";
    UINT r = MsiGetPropertyW(install, name, none, &size);
    if (r == ERROR_SUCCESS) {
        value.clear();
        return true;
    }
    if (r != ERROR_MORE_DATA) return false;
    value.assign(++size, L'\0');
    if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return false;
    value.resize(size);
    return true;
}

}  // namespace vesk::setup
