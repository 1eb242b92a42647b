#pragma once
// Service mode's start-up on Windows, for its tests.

namespace vesk::service {

// Clears the ignore-Ctrl+C state this process may have inherited (a parent started
// with it, or created this process in a new process group): the core inherits the
// state, and a core that ignores Ctrl+C never sees the interrupt that asks it to
// stop, so every stop would end in termination. The service has no console, so no
// Ctrl+C can reach the service itself.
void acceptConsoleInterrupts();

}  // namespace vesk::service
