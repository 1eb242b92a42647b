// A start's wait for the TUN adapter of a run that did not end gracefully.
#include <thread>

#include "core/adapter.h"
#include "core/core.h"

namespace vesk::core {

Error awaitAdapter(core& record) {
    {
        std::lock_guard lock(record.mutex);
        if (!record.adapterMayLinger) return {};
        record.adapterMayLinger = false;
        record.state = stateStarting;
    }
    record.changed.notify_all();  // held statuses see "starting"
    auto deadline = std::chrono::steady_clock::now() + record.adapterWait;
    for (;;) {
        bool lingers = record.adapterLingers ? record.adapterLingers(tunAdapterName) : adapterPresent(tunAdapterName);
        {
            std::lock_guard lock(record.mutex);
            if (record.claimStopped) return fail(record.claimStopReason);
        }
        // Past the limit the core is started all the same: if the adapter is still in
        // its way, its failure ends the run as any other would.
        if (!lingers || std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(adapterPause);
    }
}

}  // namespace vesk::core
