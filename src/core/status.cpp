// The output ring and the status report.
#include <vector>

#include "core/core.h"

namespace vesk::core {

void core::log(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::lock_guard lock(mutex);
    logs.push_back(logLine{next, std::string(line)});
    ++next;
    while (logs.size() > ringSize) logs.pop_front();
}

json::Value core::status(json::Arena& arena, std::uint64_t caller, std::int64_t since) {
    std::lock_guard lock(mutex);
    std::vector<json::Member> reply{
        {"ok", json::boolean(true)},
        {"state", json::string(arena, state)},
        {"end", json::string(arena, end)},
    };
    if (owner != 0 && owner != caller) {
        reply[1].value = json::literal(stateBusy);
        return json::object(arena, reply);
    }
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

}  // namespace vesk::core
