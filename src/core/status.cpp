// The output ring and the status report.
#include <vector>

#include "core/core.h"

namespace vesk::core {

namespace {

// What one line of a status reply takes beside its text: its value in the reply's
// tree, its quotes and comma.
constexpr std::size_t lineOverhead = sizeof(json::Value) + 3;
// The rest of a reply: its other members, with room for a long "end".
constexpr std::size_t replyOverhead = 4096;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The view of session `caller`, under the record's lock.
statusView viewOf(const core& record, std::uint64_t caller) {
    bool busyToCaller = record.owner != 0 && record.owner != caller;
    return {busyToCaller ? std::string(stateBusy) : record.state, record.end};
}

}  // namespace

std::string cutMarker(std::size_t cut) { return " [" + std::to_string(cut) + " bytes cut]"; }

void core::log(std::string_view line, std::size_t dropped) {
    // A "\r" before the line end is no part of the line; of a line the reader has
    // cut short, the end has gone with the rest.
    if (dropped == 0)
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text;
    if (line.size() > maxLine || dropped > 0) {
        std::size_t keep = std::min(line.size(), maxLine);
        // Not inside a character: back to the start of the one the cut would split.
        if (keep < line.size() && continuationByte(line[keep])) {
            std::size_t start = keep;
            while (start > 0 && keep - start < 3 && continuationByte(line[start])) --start;
            if (!continuationByte(line[start])) keep = start;
        }
        text.reserve(keep + 32);
        text.assign(line.substr(0, keep));
        text += cutMarker(line.size() - keep + dropped);
    } else {
        text.assign(line);
    }
    {
        std::lock_guard lock(mutex);
        logBytes += text.size();
        logs.push_back(logLine{next, std::move(text)});
        ++next;
        while (logs.size() > ringSize || (logs.size() > 1 && logBytes > ringBytes)) {
            logBytes -= logs.front().text.size();
            logs.pop_front();
        }
    }
    changed.notify_all();
}

std::size_t core::statusCost(std::uint64_t caller, std::int64_t since) {
    std::lock_guard lock(mutex);
    std::size_t cost = replyOverhead + end.size() * 12 + secret.size() * 12;
    if ((owner != 0 && owner != caller) || caller != last || logs.empty() || since >= next) return cost;
    std::int64_t first = logs.front().seq;
    std::size_t from = since <= first ? 0 : static_cast<std::size_t>(since - first);
    // Each text once in the copy, and up to six bytes for each of its bytes in the
    // reply, whose buffer may grow to twice what it holds.
    for (std::size_t i = from; i < logs.size(); ++i) cost += logs[i].text.size() * 13 + lineOverhead * 3;
    return cost;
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
