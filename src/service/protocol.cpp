#include "service/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"

namespace vesk::service {

Error decodeControlRequest(std::string_view line, json::Arena& arena, ControlRequest& out) {
    json::Value root;
    if (Error e = json::read(line, arena, root)) return e;
    static constexpr std::array<std::string_view, 22> fields{
        "op",        "source",    "selected",    "mode",   "bypass", "direct",          "proxied",   "routes",
        "blockAds",  "remoteDns", "directDns",   "ipv6",   "hosts",  "nameServers",     "region",    "fakeIp",
        "unmatchedDirect", "countries", "since", "name", "data", "sha256"};
    planner::PlanSettings& s = out.Settings;
    return json::decodeFields(root, "", fields, "an object", [&](int index, const json::Value& m, std::string_view at) {
        switch (index) {
            case 0: return json::decodeString(m, at, out.Op);
            case 1: return json::decodeObject(m, at, out.Source);
            case 2: return json::decodeString(m, at, s.Selected);
            case 3: return json::decodeString(m, at, s.Mode);
            case 4: return json::decodeStrings(m, at, s.Bypass);
            case 5: return json::decodeStrings(m, at, s.Direct);
            case 6: return json::decodeStrings(m, at, s.Proxied);
            case 7: return json::decodeList(m, at, s.Routes, planner::decodeRule);
            case 8: return json::decodeBool(m, at, s.BlockAds);
            case 9: return json::decodeString(m, at, s.Remote);
            case 10: return json::decodeString(m, at, s.Domestic);
            case 11: return json::decodeBool(m, at, s.IPv6);
            case 12: return json::decodeList(m, at, s.Hosts, planner::decodeHost);
            case 13: return json::decodeList(m, at, s.Servers, planner::decodeNameServer);
            case 14: return json::decodeString(m, at, s.Region);
            case 15: return json::decodeBool(m, at, s.FakeIP);
            case 16: return json::decodeBool(m, at, s.Unmatched);
            case 17: return json::decodeStringLists(m, at, s.Countries);
            case 18: return json::decodeInt(m, at, out.Since);
            case 19: return json::decodeString(m, at, out.Name);
            case 20: return json::decodeBytes(m, at, out.Data);
            default: return json::decodeString(m, at, out.Digest);
        }
    });
}

largeLineTurns& largeLines() {
    static largeLineTurns turns;
    return turns;
}

largeLineTurn::largeLineTurn() {
    largeLineTurns& turns = largeLines();
    std::unique_lock lock(turns.mutex);
    std::uint64_t ticket = turns.next++;
    turns.served.wait(lock, [&] { return turns.serving == ticket; });
}

largeLineTurn::~largeLineTurn() {
    largeLineTurns& turns = largeLines();
    {
        std::lock_guard lock(turns.mutex);
        ++turns.serving;
    }
    turns.served.notify_all();
}

namespace {

// How long the next read of `reader` may wait: for ever between lines; while a line
// is pending, the stall limit, and no longer than its turn allows.
Error readLimit(const lineReader& reader, bool pending, std::chrono::milliseconds& limit) {
    using namespace std::chrono;
    limit = waitForever;
    if (!pending) return {};
    limit = reader.stall;
    if (reader.turn) {
        auto left = ceil<milliseconds>(reader.turnEnds - steady_clock::now());
        if (left <= milliseconds::zero()) return fail(std::string(requestStalled));
        limit = std::min(limit, left);
    }
    return {};
}

}  // namespace

Error readLine(lineReader& reader, std::string& line) {
    reader.turn.reset();
    line.clear();
    for (;;) {
        if (reader.begin == reader.end) {
            std::chrono::milliseconds limit;
            if (Error e = readLimit(reader, !line.empty(), limit)) return e;
            readResult r = reader.in.read(reader.buffer.get(), readBuffer, limit);
            if (r.error) return r.error;
            if (r.timedOut) return fail(std::string(requestStalled));
            if (r.end || r.got == 0) {
                // A last line without a line end still counts.
                if (!line.empty()) return {};
                return fail(std::string(endOfStream));
            }
            reader.begin = 0;
            reader.end = r.got;
        }
        const char* at = reader.buffer.get() + reader.begin;
        std::size_t available = reader.end - reader.begin;
        const char* newline = static_cast<const char*>(std::memchr(at, '\n', available));
        std::size_t piece = newline != nullptr ? static_cast<std::size_t>(newline - at) : available;
        // The line's size with this piece. A "\r" at the end may still turn out to be
        // the line end's; it does not count.
        std::size_t size = line.size() + piece;
        bool carriageLast = piece > 0 ? at[piece - 1] == '\r' : !line.empty() && line.back() == '\r';
        if (size - (carriageLast ? 1 : 0) > maxRequest) return fail(std::string(requestTooLong));
        if (size > largeLine && !reader.turn) {
            reader.turn.emplace();
            reader.turnEnds = std::chrono::steady_clock::now() + reader.stall;
            // Room for the longest line at once: pages are touched only as bytes come.
            line.reserve(maxRequest + 1);
        } else if (size > line.capacity()) {
            // Doubling, but never past what the line may still become.
            line.reserve(std::min(std::max(size, 2 * line.capacity()), reader.turn ? maxRequest + 1 : largeLine));
        }
        line.append(at, piece);
        reader.begin += newline != nullptr ? piece + 1 : piece;
        if (newline != nullptr) {
            if (carriageLast) line.pop_back();
            return {};
        }
    }
}

std::string replyLine(const json::Value& reply) { return json::line(reply, json::Html::escape); }

Error write(stream& out, const json::Value& reply) { return out.write(replyLine(reply)); }

json::Value failure(json::Arena& arena, std::string_view text) {
    return json::object(arena, {{"ok", json::boolean(false)}, {"error", json::string(arena, text)}});
}

json::Value success(json::Arena& arena) { return json::object(arena, {{"ok", json::boolean(true)}}); }

}  // namespace vesk::service
