#pragma once
// The console Ctrl+C that stops a core, sent by a short-lived helper process.
//
// Attaching to a console and ignoring Ctrl+C are process-wide states, and Windows
// delivers a console control event on a thread that it creates in every process
// attached to the console, some time after the call that sent it. A process that
// attached to the core's console to send the event could therefore get its own Ctrl+C
// late, at a moment when it no longer ignores it. So this process never attaches to a
// console and never changes its own Ctrl+C state: the helper, this program's own
// executable started in the helper's role, attaches to the core's console, ignores
// Ctrl+C itself, sends the event and ends.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk::core {

// The helper's role: an environment variable that holds the process id (decimal) whose
// console gets the Ctrl+C. It is set only in the helper's own environment block, and
// taken only when the command line holds no argument at all, so every command word
// keeps its meaning whatever the environment holds.
inline constexpr wchar_t interruptRoleVariable[] = L"VESK_INTERRUPT_CONSOLE_OF";

// How long interrupt waits for its helper before it terminates it.
inline constexpr std::chrono::milliseconds interruptLimit{5000};

// How an interrupt went.
enum class interruptResult {
    sent,         // the Ctrl+C went to every process on that console
    notAttached,  // the helper could not attach: the process has ended or has no console
    failed,       // no helper could be started, or it could not send the event
    timedOut,     // the helper did not end within the limit and was terminated
};

// Sends a console Ctrl+C to the console of process `processId` (a child made with a
// console of its own) through the helper; returns once the helper has ended, or once
// `limit` has passed since the call (the helper is then terminated), unless making
// the helper process alone takes longer. Fails at once in a program that has not
// called interruptHelperRole, whose own executable would not know the role.
interruptResult interrupt(std::uint32_t processId, std::chrono::milliseconds limit = interruptLimit);

// Called first in main by every program that may stop a core. When this process was
// started as the helper (no argument, and the role variable holds a process id), it
// does the helper's work and gives the helper's exit code; otherwise it gives nothing,
// and interrupt may from now on start this program's executable as its helper.
std::optional<int> interruptHelperRole(int argc);

}  // namespace vesk::core
