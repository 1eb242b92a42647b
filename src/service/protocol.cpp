#include "service/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "json/decode.h"
#include "json/read.h"
#include "json/write.h"

namespace vesk::service {

namespace {

// "wait": whole milliseconds from 1 to 30,000; null leaves it unset.
Error decodeWait(const json::Value& v, std::string_view at, std::int64_t& out) {
    std::int64_t wait = out;
    if (Error e = json::decodeInt(v, at, wait)) return e;
    if (v.isNull()) return {};
    if (wait < 1 || wait > longestWait.count())
        return fail("json: \"" + std::string(at) + "\" must be from 1 to " + std::to_string(longestWait.count()) +
                    " milliseconds, not " + std::to_string(wait));
    out = wait;
    return {};
}

}  // namespace

Error decodeControlRequest(std::string_view line, json::Arena& arena, ControlRequest& out) {
    json::Value root;
    if (Error e = json::read(line, arena, root)) return e;
    static constexpr std::array<std::string_view, 23> fields{
        "op",     "source",   "selected",        "mode",      "bypass", "direct", "proxied",
        "routes", "blockAds", "remoteDns",       "directDns", "ipv6",   "hosts",  "nameServers",
        "region", "fakeIp",   "unmatchedDirect", "countries", "since",  "name",   "data",
        "sha256", "wait"};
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
            case 21: return json::decodeString(m, at, out.Digest);
            default: return decodeWait(m, at, out.Wait);
        }
    });
}

largeLineTurns& largeLines() {
    static largeLineTurns turns;
    return turns;
}

bool largeLineTurn::take(std::chrono::steady_clock::time_point deadline) {
    if (held) return true;
    largeLineTurns& turns = largeLines();
    std::unique_lock lock(turns.mutex);
    const std::uint64_t ticket = turns.next++;
    turns.waiting.insert(ticket);
    held = turns.freed.wait_until(lock, deadline, [&] { return !turns.held && *turns.waiting.begin() == ticket; });
    turns.waiting.erase(ticket);
    if (held) {
        turns.held = true;
        return true;
    }
    // The wait behind this one may be at the head now.
    lock.unlock();
    turns.freed.notify_all();
    return false;
}

void largeLineTurn::reset() {
    if (!held) return;
    largeLineTurns& turns = largeLines();
    {
        std::lock_guard lock(turns.mutex);
        turns.held = false;
        ++turns.given;
    }
    held = false;
    turns.freed.notify_all();
}

namespace {

using std::chrono::steady_clock;

// How long the next read of `reader` may wait: for ever between lines; while a line
// is pending, the stall limit, and no longer than the line has left.
Error readLimit(const lineReader& reader, bool pending, std::chrono::milliseconds& limit) {
    using namespace std::chrono;
    limit = waitForever;
    if (!pending) return {};
    auto left = ceil<milliseconds>(reader.lineEnds - steady_clock::now());
    if (left <= milliseconds::zero()) return fail(std::string(requestStalled));
    limit = std::min(reader.stall, left);
    return {};
}

// Makes room for `size` bytes in `line`: doubling, but never past what the line may
// still become (1 MiB without the turn), each growth taken from the budget first.
// The old buffer and the new one live side by side for the copy, and both count.
bool growLine(lineReader& reader, std::string& line, std::size_t size) {
    if (size <= line.capacity()) return true;
    const std::size_t most = reader.turn.held ? maxRequest + 1 : largeLine;
    const std::size_t wanted = std::min(std::max(size, 2 * line.capacity()), most);
    if (!reader.share.growTo(line.capacity() + wanted, reader.lineEnds)) return false;
    // Reserved on an empty string, the buffer is exactly the size asked for.
    std::string bigger;
    bigger.reserve(wanted);
    bigger.append(line);
    line.swap(bigger);
    std::string().swap(bigger);
    reader.share.resize(line.capacity());
    return true;
}

}  // namespace

Error readLine(lineReader& reader, std::string& line) {
    reader.turn.reset();
    line.clear();
    reader.share.resize(line.capacity());
    bool started = false;  // whether a byte of the line has come
    for (;;) {
        if (reader.begin == reader.end) {
            std::chrono::milliseconds limit;
            if (Error e = readLimit(reader, started, limit)) return e;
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
        if (!started) {
            started = true;
            reader.lineEnds = steady_clock::now() + reader.whole;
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
        if (size > largeLine && !reader.turn.take(reader.lineEnds)) return fail(std::string(requestStalled));
        // Until there is room, the rest stays unread in the connection.
        if (!growLine(reader, line, size)) return fail(std::string(requestStalled));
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

json::Value failure(json::Arena& arena, std::string_view text, std::string_view reason) {
    return json::object(arena, {{"ok", json::boolean(false)},
                                {"error", json::string(arena, text)},
                                {"reason", json::string(arena, reason)}});
}

std::string quoted(std::string_view text) {
    if (text.size() <= reasonQuote) return std::string(text);
    std::size_t end = reasonQuote;
    // Back to the first byte of a character: UTF-8 continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

std::string clause(std::string_view sentence) {
    std::string text(sentence);
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string badRequestReason(std::string_view decoding) {
    return "The request could not be read (" + quoted(decoding) + ").";
}

json::Value success(json::Arena& arena) { return json::object(arena, {{"ok", json::boolean(true)}}); }

}  // namespace vesk::service
