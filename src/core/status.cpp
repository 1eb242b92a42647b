// The output ring and the status report.
#include <vector>

#include "core/core.h"

namespace vesk::core {

namespace {

// The view of session `caller`, under the record's lock.
statusView viewOf(const core& record, std::uint64_t caller) {
    bool busyToCaller = record.owner != 0 && record.owner != caller;
    return {busyToCaller ? std::string(stateBusy) : record.state, record.end};
}

}  // namespace

void core::log(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    {
        std::lock_guard lock(mutex);
        logs.push_back(logLine{next, std::string(line)});
        ++next;
        while (logs.size() > ringSize) logs.pop_front();
    }
    changed.notify_all();
}

json::Value core::status(json::Arena& arena, std::uint64_t caller, std::int64_t since, statusView* shown) {
    std::lock_guard lock(mutex);
    statusView view = viewOf(*this, caller);
    std::vector<json::Member> reply{
        {"ok", json::boolean(true)},
        {"state", json::string(arena, view.state)},
        {"end", json::string(arena, view.end)},
    };
    if (shown != nullptr) *shown = std::move(view);
    if (owner != 0 && owner != caller) return json::object(arena, reply);
    if (caller != last) return json::object(arena, reply);

    if (state != stateStopped) {
        reply.push_back({"port", json::integer(arena, port)});
        reply.push_back({"secret", json::string(arena, secret)});
    }
    // Sequence numbers in the ring are consecutive, so the first line to send is found
    // by arithmetic. The texts are copied: the reply must not change after the lock.
    std::vector<json::Value> texts;
    if (!logs.empty() && since < next) {
        std::int64_t first = logs.front().seq;
        std::size_t from = since <= first ? 0 : static_cast<std::size_t>(since - first);
        for (std::size_t i = from; i < logs.size(); ++i) texts.push_back(json::string(arena, logs[i].text));
    }
    reply.push_back({"logs", texts.empty() ? json::null() : json::array(arena, texts)});
    reply.push_back({"next", json::integer(arena, next)});
    return json::object(arena, reply);
}

void core::awaitChange(std::uint64_t caller, std::int64_t since, const statusView* seen,
                       std::chrono::steady_clock::time_point until, const bool& released) {
    std::unique_lock lock(mutex);
    const statusView before = seen != nullptr ? *seen : viewOf(*this, caller);
    changed.wait_until(lock, until, [&] {
        if (released || closing || viewOf(*this, caller) != before) return true;
        // A line the reply would carry: consecutive numbers, the newest is next - 1.
        return caller == last && !logs.empty() && next > since;
    });
}

void core::release(bool& flag) {
    {
        std::lock_guard lock(mutex);
        flag = true;
    }
    changed.notify_all();
}

}  // namespace vesk::core
