#pragma once
// What the Windows file operations of the store add to files.h: the steps that a
// virus scanner or the search indexer, holding a new file for a moment, can make
// fail, how long such a failure is tried again, and the seam that lets tests make a
// step fail as they would.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

namespace vesk::sets {

// The steps that are tried again while they fail with ERROR_SHARING_VIOLATION or
// ERROR_ACCESS_DENIED: removing what stands under a new file's name, making the new
// file, and opening and renaming the finished file over the stored one.
enum class fileStep { remove, create, rename };

// How long each step is tried again, and the pause between tries, which doubles up
// to transientPauseMost.
inline constexpr std::chrono::milliseconds transientLimit{2000};
inline constexpr std::chrono::milliseconds transientPause{20};
inline constexpr std::chrono::milliseconds transientPauseMost{250};

// Test seam: called before each try of a step on `path`; a nonzero code is taken as
// that try's failure in place of the system's call. Empty (the default): every try is
// the system's. Process-wide; returns the one it replaced.
using stepFault = std::function<DWORD(fileStep step, const std::wstring& path)>;
stepFault setStepFault(stepFault next);

}  // namespace vesk::sets
