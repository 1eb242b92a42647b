#pragma once
// The TUN inbound's network adapter, as the system lists it. After a core was
// terminated or ended by itself, Windows' TUN driver removes that run's adapter on
// its own time (about 10 s later); a core started at once on the same name fails to
// open it and exits. So a start after such a run waits until the name is gone.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "planner/names.h"

namespace vesk::core {

struct core;

// The interface name the planner gives the TUN inbound (its "interface_name"), one constant for both.
inline constexpr std::string_view tunAdapterName = planner::tunInterfaceName;

// How long a start waits at most for a lingering adapter, and how often it looks.
inline constexpr std::chrono::milliseconds adapterWaitLimit{15000};
inline constexpr std::chrono::milliseconds adapterPause{100};

// The names of the system's network adapters: Windows' friendly names
// (GetAdaptersAddresses), POSIX interface names. Empty when they cannot be listed.
std::vector<std::string> adapterNames();

// Whether an adapter named `name` is there: Windows by friendly name, POSIX by
// interface name (if_nametoindex). False when that cannot be told.
bool adapterPresent(std::string_view name);

// A start's wait, with the start's claim held: after a run that did not end by its own
// graceful stop, waits until no adapter named tunAdapterName is left, at most
// `record.adapterWait`, while the state reads "starting". A stop that meets the claim
// ends the wait, and then the start fails with the stop's reason.
Error awaitAdapter(core& record);

}  // namespace vesk::core
