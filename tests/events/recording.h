#pragma once
// A sink of the test's own: the events reported while it lives, in order; the sink
// it replaced is put back at its end.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "events/events.h"

namespace vesk::eventstest {

struct recording {
    recording() {
        previous = events::setSink([this](const events::event& e) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(e);
            }
            arrived.notify_all();
        });
    }
    ~recording() { events::setSink(std::move(previous)); }
    recording(const recording&) = delete;
    recording& operator=(const recording&) = delete;

    std::vector<events::event> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // The events of the given kinds, in order.
    std::vector<events::event> only(std::initializer_list<events::id> kinds) {
        std::vector<events::event> picked;
        for (const events::event& e : all())
            for (events::id kind : kinds)
                if (e.which == kind) picked.push_back(e);
        return picked;
    }
    // Waits until an event of kind `which` has come; false when `limit` passes first.
    bool waitFor(events::id which, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] {
            for (const events::event& e : seen)
                if (e.which == which) return true;
            return false;
        });
    }

    events::sink previous;
    std::mutex mutex;  // guards seen
    std::condition_variable arrived;
    std::vector<events::event> seen;
};

}  // namespace vesk::eventstest
