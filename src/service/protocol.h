#pragma once
// The control protocol's wire format: request lines in, reply lines out.
//
// A request is one line of UTF-8 JSON ended by "\n" (a "\r" before it is dropped;
// a last line without a line end at the end of the stream still counts). Only the
// line's first JSON value is read. A reply is one compact JSON object with sorted
// keys and "<", ">", "&" escaped, followed by one "\n", written in one call.
//
// What a client can make the service hold is bounded. Every request byte a session
// holds, pending or being decoded and answered, is taken from one budget first
// (budget.h); a line that would take more than is left waits unread in its
// connection. A line over 1 MiB is read on past that point, decoded and answered
// only in its turn: one such line at a time in the whole service, in the order they
// came; the others wait unread in their connections. A line must be whole within 60
// seconds of its first byte, its waits for the turn and for the budget included, and
// may go no more than 60 seconds without a byte; otherwise its session ends. A client
// with no line pending may stay idle for as long as it likes. A reply, charged to the
// budget until it is written, must be taken by the client within 60 seconds, or the
// session ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "error.h"
#include "json/value.h"
#include "planner/settings.h"
#include "service/budget.h"

namespace vesk::service {

// Request lines are read through a buffer of this size and may be this long.
inline constexpr std::size_t readBuffer = 64 * 1024;
inline constexpr std::size_t maxRequest = 8 * 1024 * 1024;
// A line longer than this waits for its turn (above).
inline constexpr std::size_t largeLine = 1024 * 1024;
// How long a pending line may go without a byte, and how long after its first byte
// it must be whole. The real client writes a request at once, in milliseconds on a
// local endpoint; a minute leaves room for its waits behind other lines under load
// and keeps what any line holds for at most that long.
inline constexpr std::chrono::milliseconds lineStall{60000};
inline constexpr std::chrono::milliseconds lineWhole{60000};
// How long a reply may take to be written: a client that does not read it in that
// time is disconnected, which ends its session (and its run) as any close does.
inline constexpr std::chrono::milliseconds replyWithin{60000};
// The longest "wait" of a status request.
inline constexpr std::chrono::milliseconds longestWait{30000};
// A read limit that is none: the read waits for as long as it takes.
inline constexpr std::chrono::milliseconds waitForever = std::chrono::milliseconds::max();

// Error texts of the protocol.
inline constexpr std::string_view badRequest = "bad request";
inline constexpr std::string_view unknownOp = "unknown op";
inline constexpr std::string_view untrusted = "untrusted";
inline constexpr std::string_view requestTooLong = "request too long";
inline constexpr std::string_view requestStalled = "request stalled";
inline constexpr std::string_view endOfStream = "end of stream";
// The one reply to a client that connects when the service has no room for another
// session: the caps on sessions (budget.h) are reached, or (POSIX) its descriptors
// are nearly used up.
inline constexpr std::string_view tooManyConnections = "too many connections";
// The reply to a whole line that found no room in the budget within its time. Not
// "busy", which says that another connection holds the core.
inline constexpr std::string_view serviceOverloaded = "service overloaded";

// The reasons of failure replies: one plain English sentence beside "error", for the
// client to show or log. A reason holds nothing the client did not send or could not
// already see, and goes nowhere but into the reply (no event, no journal).
// Turned away before anything is read: the client is not the trusted program.
inline constexpr std::string_view untrustedReason =
    "The service admits only its trusted client program, and this connection comes from another program; nothing "
    "it sent was read.";
// Turned away before anything is read: the service serves as many connections as it
// takes at once, in all or for this user.
inline constexpr std::string_view tooManyConnectionsReason =
    "The service already serves as many connections as it takes at once; nothing this connection sent was read, "
    "and it may try again once another client has gone.";
inline constexpr std::string_view unknownOpReason =
    "The service has no request of that \"op\"; it knows hello, status, connect, plan, disconnect, ruleSets and "
    "putRuleSet.";
inline constexpr std::string_view serviceOverloadedReason =
    "Other connections held the memory the service sets aside for requests until this request's time was up, so it "
    "was not carried out; it may be sent again.";
// The longest text of a client's or the core's that a reason quotes: a reason stays
// short however long the text it comes from.
inline constexpr std::size_t reasonQuote = 200;

// What hello lists under "protocol": the features this service has beyond the
// first protocol's requests and keys. "reason": every failure reply has "reason";
// "plan": the plan request; "wait": status takes "wait"; "core": hello tells the
// core's version.
inline constexpr std::string_view features[] = {"reason", "plan", "wait", "core"};

// The operations.
inline constexpr std::string_view opHello = "hello";
inline constexpr std::string_view opStatus = "status";
inline constexpr std::string_view opConnect = "connect";
inline constexpr std::string_view opDisconnect = "disconnect";
inline constexpr std::string_view opRuleSets = "ruleSets";
inline constexpr std::string_view opPutRuleSet = "putRuleSet";
inline constexpr std::string_view opPlan = "plan";

// One connected client as a two-way byte stream.
struct readResult {
    std::size_t got = 0;
    bool end = false;       // the client has gone (nothing more will come)
    bool timedOut = false;  // nothing came within the read's limit
    Error error;            // any other failure
};
struct stream {
    // Reads what has arrived, up to `size` bytes, blocking until something has or
    // `limit` has passed (waitForever: no limit).
    std::function<readResult(char* buffer, std::size_t size, std::chrono::milliseconds limit)> read;
    // Writes all of `bytes`, within the stream's write limit (replyWithin unless a
    // test sets another); an error when the client has not taken them by then.
    std::function<Error(std::string_view bytes)> write;
    // Runs `during` on the calling thread while another waits on the connection
    // (never busily), and calls `stirred` from that other thread as soon as the
    // client sends something or hangs up; returns once `during` has returned and the
    // watch is over. Nothing is read. Empty, or without a thread to watch with:
    // `during` runs alone.
    std::function<void(const std::function<void()>& stirred, const std::function<void()>& during)> watchPeer;
};

// One request, decoded afresh from each line. The settings part holds the request's
// settings keys only; "rules", "port", "secret", "tun" and "mixed" are not read
// from a request (the connect operation fills them).
struct ControlRequest {
    std::string Op;
    json::Value Source;  // the profile; borrows from the line and the arena it was read with
    planner::PlanSettings Settings;
    std::int64_t Since = 0;
    std::string Name;
    std::string Data;  // Base64 on the wire
    std::string Digest;
    // "wait", for status: how long, in milliseconds (1 to 30,000), the reply may be
    // held for a change of what it shows; 0 when not given: answered at once.
    std::int64_t Wait = 0;
};

// Reads the first JSON value of `line` into `out`. Fails on an empty line,
// malformed JSON, a value that is not an object or null, a value of the wrong type
// for any key, invalid Base64 in "data", or a "wait" outside 1 to 30,000. `out.Source` borrows from `line` and
// `arena`.
Error decodeControlRequest(std::string_view line, json::Arena& arena, ControlRequest& out);

// The turn of lines over 1 MiB, one record per process: one line holds it at a time,
// and the waits are served in the order they began. Any session task takes and gives
// back the turn.
struct largeLineTurns {
    std::mutex mutex;  // guards everything below
    std::condition_variable freed;
    bool held = false;
    std::set<std::uint64_t> waiting;  // the tickets of the waits, the oldest first
    std::uint64_t next = 0;           // the tickets given out so far
    std::uint64_t given = 0;          // the turns given back so far
};
largeLineTurns& largeLines();

// One line's turn, given back when it goes.
struct largeLineTurn {
    largeLineTurn() = default;
    ~largeLineTurn() { reset(); }
    largeLineTurn(const largeLineTurn&) = delete;
    largeLineTurn& operator=(const largeLineTurn&) = delete;
    // Waits for the turn until `deadline`; false when it did not come by then.
    bool take(std::chrono::steady_clock::time_point deadline);
    void reset();
    bool held = false;
};

// A buffered reader of request lines over a stream.
struct lineReader {
    explicit lineReader(stream& source, requestBudget& budget = requestMemory())
        : in(source), buffer(new char[readBuffer]), share(budget) {}
    stream& in;
    std::unique_ptr<char[]> buffer;
    std::size_t begin = 0;  // unread bytes are buffer[begin, end)
    std::size_t end = 0;
    // The limits of a pending line (tests shorten them).
    std::chrono::milliseconds stall = lineStall;
    std::chrono::milliseconds whole = lineWhole;
    // What the line holds of the budget: its buffer's size; the caller adds what
    // decoding takes and gives it back once it has answered.
    budgetShare share;
    // Taken by a line once it passes 1 MiB; held until the caller has answered it
    // (reset) or the next line is read.
    largeLineTurn turn;
    std::chrono::steady_clock::time_point lineEnds;  // by when the last line had to be whole
};

// The next request line, without its line end, into `line`; at the end of the
// stream, what follows the last line end is a line too. A line that passes 1 MiB
// first waits for its turn (`reader.turn`); each growth of the line's buffer first
// waits for room in the budget (`reader.share`). Errors: "end of stream", the
// stream's read error (a partly read line is discarded), "request too long" once the
// line passes 8 MiB (nothing beyond that is held), or "request stalled" when a
// pending line goes too long without a byte or is not whole in time.
Error readLine(lineReader& reader, std::string& line);

// The reply line for `reply`: compact JSON with sorted keys and "<", ">", "&"
// escaped, followed by one "\n".
std::string replyLine(const json::Value& reply);

// Writes the reply line for `reply` in one call of `out.write`.
Error write(stream& out, const json::Value& reply);

// {"ok": false, "error": text, "reason": reason}.
json::Value failure(json::Arena& arena, std::string_view text, std::string_view reason);

// `text` as a reason quotes it: whole when it is at most reasonQuote bytes long, else
// its first bytes up to a character's end and "...".
std::string quoted(std::string_view text);

// A reason (or another sentence) as part of a longer sentence: its first letter in
// lower case, its full stop dropped.
std::string clause(std::string_view sentence);

// The reason of a "bad request": the decoder's message `decoding` in a sentence.
std::string badRequestReason(std::string_view decoding);
// {"ok": true}.
json::Value success(json::Arena& arena);

}  // namespace vesk::service
