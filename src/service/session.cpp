// A session: the requests of one client, answered one after another.
#include <chrono>
#include <string>
#include <vector>

#include "json/value.h"
#include "service/server.h"
#include "version.h"

namespace vesk::service {

namespace {

// {"ok": true, "version": the service's, "protocol": its features, "core": the version
// the core in the service folder reports, left out when there is none}.
json::Value hello(server& s, json::Arena& arena) {
    std::vector<json::Value> listed;
    for (std::string_view feature : features) listed.push_back(json::literal(feature));
    std::vector<json::Member> reply{
        {"ok", json::boolean(true)},
        {"version", json::literal(version)},
        {"protocol", json::array(arena, listed)},
    };
    std::string core = vesk::core::reportedVersion(s.coreVersion, s.core.binary, s.core.runAs);
    if (!core.empty()) reply.push_back({"core", json::string(arena, core)});
    return json::object(arena, reply);
}

// Takes from `share` what a status reply for session `id` that has seen lines up to
// `since` needs: the copy of the core's lines and the reply's text. False when there
// is no room by `deadline` (no share: nothing is taken).
bool roomForStatus(server& s, std::uint64_t id, std::int64_t since, budgetShare* share,
                   std::chrono::steady_clock::time_point deadline) {
    return share == nullptr || share->growTo(share->held + s.core.statusCost(id, since), deadline);
}

// Keeps `reply` charged to `share`, beside the line's `kept` bytes, until it is
// written; a reply that finds no room by `deadline` gives way to "service overloaded".
void chargeReply(budgetShare& share, std::size_t kept, std::string& reply,
                 std::chrono::steady_clock::time_point deadline) {
    if (share.growTo(kept + reply.capacity(), deadline)) return;
    std::string().swap(reply);
    json::Arena arena;
    reply = replyLine(failure(arena, serviceOverloaded, serviceOverloadedReason));
}

}  // namespace

json::Value answer(server& s, std::uint64_t id, std::string_view line, json::Arena& arena, sessionState* own,
                   budgetShare* share, std::chrono::steady_clock::time_point deadline) {
    ControlRequest request;
    if (Error e = decodeControlRequest(line, arena, request))
        return failure(arena, badRequest, badRequestReason(e.text));
    const std::string& op = request.Op;
    if (op == opHello) return hello(s, arena);
    if (op == opStatus) {
        if (own != nullptr && request.Wait > 0) {
            own->wait = request.Wait;
            own->since = request.Since;
            return json::null();
        }
        if (!roomForStatus(s, id, request.Since, share, deadline))
            return failure(arena, serviceOverloaded, serviceOverloadedReason);
        if (own == nullptr) return s.core.status(arena, id, request.Since);
        own->shown = true;
        return s.core.status(arena, id, request.Since, &own->lastShown);
    }
    if (op == opConnect) return connect(s, id, request, arena);
    if (op == opPlan) return plan(s, request, arena);
    if (op == opDisconnect) {
        s.core.stop(id, vesk::core::stoppedReason);
        return success(arena);
    }
    if (op == opRuleSets) {
        sets::Listing kept = s.sets.Kept();
        std::vector<json::Member> members;
        members.reserve(kept.size());
        for (const auto& [name, digest] : kept) members.push_back({arena.copy(name), json::string(arena, digest)});
        return json::object(arena, {{"ok", json::boolean(true)}, {"sets", json::object(arena, members)}});
    }
    if (op == opPutRuleSet) {
        std::string reason;
        if (Error e = s.sets.Put(request.Name, request.Data, request.Digest, &reason))
            return failure(arena, e.text, reason);
        return success(arena);
    }
    return failure(arena, unknownOp, unknownOpReason);
}

json::Value holdStatus(server& s, std::uint64_t id, stream& io, bool pending, sessionState& own, json::Arena& arena,
                       budgetShare* share) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(own.wait);
    const std::int64_t since = own.since;
    own.wait = 0;
    // Set, under the core's lock, once the client has sent more or hung up: its next
    // request is not kept waiting, and a client that has gone holds no run.
    bool stirred = pending;
    auto during = [&] { s.core.awaitChange(id, since, own.shown ? &own.lastShown : nullptr, until, stirred); };
    if (io.watchPeer && !pending) {
        io.watchPeer([&] { s.core.release(stirred); }, during);
    } else {
        during();
    }
    if (!roomForStatus(s, id, since, share, std::chrono::steady_clock::now() + lineWhole))
        return failure(arena, serviceOverloaded, serviceOverloadedReason);
    own.shown = true;
    return s.core.status(arena, id, since, &own.lastShown);
}

void session(server& s, stream& io, bool admitted) {
    if (!admitted) {
        json::Arena arena;
        (void)write(io, failure(arena, untrusted, untrustedReason));
        return;
    }
    const std::uint64_t id = ++s.sessions;
    // Whatever ends the session, a run of the core it owns ends with it.
    struct stopOwnRun {
        server& s;
        std::uint64_t id;
        ~stopOwnRun() { s.core.stop(id, vesk::core::stoppedReason); }
    } atEnd{s, id};

    lineReader reader(io);
    sessionState own;
    std::string line;
    for (;;) {
        if (readLine(reader, line)) return;
        std::string reply;
        {
            json::Arena arena;
            // Decoding and answering take memory of their own, which is taken from the
            // budget before they begin; a line that finds no room in its time is
            // answered "service overloaded" and the session goes on with the next line.
            if (reader.share.growTo(decodingShare(line.capacity(), line.size()), reader.lineEnds)) {
                reply = replyLine(answer(s, id, line, arena, &own, &reader.share, reader.lineEnds));
            } else {
                reply = replyLine(failure(arena, serviceOverloaded, serviceOverloadedReason));
            }
            chargeReply(reader.share, line.capacity(), reply, reader.lineEnds);
        }
        // A long request's memory, and its turn, go back before the reply is written:
        // a client that does not read holds neither. What it does hold, its reply, it
        // holds for no longer than the write's deadline.
        if (line.capacity() > readBuffer) std::string().swap(line);
        reader.share.resize(line.capacity() + reply.capacity());
        reader.turn.reset();
        // ...and before a status is held: the wait holds nothing of the budget.
        if (own.wait > 0) {
            std::string().swap(reply);
            reader.share.resize(line.capacity());
            json::Arena arena;
            reply = replyLine(holdStatus(s, id, io, reader.begin != reader.end, own, arena, &reader.share));
            chargeReply(reader.share, line.capacity(), reply, std::chrono::steady_clock::now() + lineWhole);
            reader.share.resize(line.capacity() + reply.capacity());
        }
        if (io.write(reply)) return;
    }
}

}  // namespace vesk::service
