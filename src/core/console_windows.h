#pragma once
// The console Ctrl+C that stops a core, and the console lock it shares with the
// creation of children.
#include <cstdint>
#include <mutex>

namespace vesk::core {

// Delivers a console Ctrl+C to the console of process `processId` (a child made
// with a console of its own). Attaching to a console is process-wide, so the whole
// sequence runs under the console lock. Afterwards this process is detached from
// every console and ignores Ctrl+C: in debug mode Ctrl+C in the service's own
// console no longer reaches it.
void interrupt(std::uint32_t processId);

// Held around CreateProcessW. Windows hands the ignore-Ctrl+C state of a process to
// every child it creates; a core made after an interrupt would then ignore its own
// Ctrl+C and every stop would end in forced termination. While held, the state is
// switched off if interrupt has switched it on, and switched back on afterwards;
// the console lock keeps interrupt's Ctrl+C from arriving meanwhile.
struct ChildConsole {
    ChildConsole();
    ~ChildConsole();
    ChildConsole(const ChildConsole&) = delete;
    ChildConsole& operator=(const ChildConsole&) = delete;

    std::unique_lock<std::mutex> lock;
    bool restore = false;
};

}  // namespace vesk::core
