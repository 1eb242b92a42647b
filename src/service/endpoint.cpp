#include "service/endpoint.h"

namespace vesk::service {

liveSessions& live() {
    static liveSessions sessions;
    return sessions;
}

sessionTicket::sessionTicket() {
    std::lock_guard lock(live().mutex);
    ++live().count;
}

sessionTicket::~sessionTicket() {
    if (!held) return;
    {
        std::lock_guard lock(live().mutex);
        --live().count;
    }
    live().ended.notify_all();
}

void waitForSessionEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(live().mutex);
    long now = live().count;
    live().ended.wait_for(lock, limit, [now] { return live().count < now; });
}

}  // namespace vesk::service
