#pragma once
// What the installer's custom actions share: their log line and the reading of a
// property of the running install.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

namespace vesk::setup {

// A line in the installer's log (msiexec /l*v).
void logLine(MSIHANDLE install, const std::wstring& text);

// The property `name` of the running install (CustomActionData in a deferred action);
// false when it cannot be read. An unset property reads as empty.
bool property(MSIHANDLE install, const wchar_t* name, std::wstring& value);

}  // namespace vesk::setup
