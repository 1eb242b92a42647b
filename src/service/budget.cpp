#include "service/budget.h"

namespace vesk::service {

requestBudget& requestMemory() {
    static requestBudget budget;
    return budget;
}

bool budgetShare::growTo(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    if (bytes <= held) return true;
    requestBudget& b = *budget;
    const std::size_t more = bytes - held;
    std::unique_lock lock(b.mutex);
    if (bytes > b.capacity) return false;
    auto room = [&] { return b.used + more <= b.capacity; };
    if (b.waiting.empty() && room()) {
        b.used += more;
        held = bytes;
        return true;
    }
    const std::uint64_t ticket = b.next++;
    b.waiting.insert(ticket);
    bool got = b.freed.wait_until(lock, deadline, [&] { return *b.waiting.begin() == ticket && room(); });
    b.waiting.erase(ticket);
    if (got) {
        b.used += more;
        held = bytes;
    }
    // The next wait in line may go now: this one has left the head, or has taken less
    // than there is room for.
    lock.unlock();
    b.freed.notify_all();
    return got;
}

void budgetShare::resize(std::size_t bytes) {
    if (bytes >= held) return;
    {
        std::lock_guard lock(budget->mutex);
        budget->used -= held - bytes;
    }
    held = bytes;
    budget->freed.notify_all();
}

}  // namespace vesk::service
