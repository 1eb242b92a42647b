#pragma once
// The error text for a child that cannot be put in a job object of its own.
#include <windows.h>

#include <string>

namespace vesk::core {

// The system's text for `code`, and, when this process itself runs inside a job, that
// this is the likely cause: a job can hold a nested job only from Windows 8 on, and
// only when neither job has UI restrictions.
std::string jobRefusal(DWORD code);

}  // namespace vesk::core
