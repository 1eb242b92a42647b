// Test programs that may stop a core answer the interrupt helper's role, as the
// service's main does: the helper is the stopping program's own executable. Linked
// whole into every program that uses the supervisor's test support, and run before
// main, since gtest's main knows nothing of the role.
#include <windows.h>

#include <cstdlib>

#include "core/console_windows.h"

namespace {

const bool roleAnswered = [] {
    if (std::optional<int> code = vesk::core::interruptHelperRole(__argc)) ExitProcess(static_cast<UINT>(*code));
    return true;
}();

}  // namespace
