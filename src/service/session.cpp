// A session: the requests of one client, answered one after another.
#include <string>

#include "json/value.h"
#include "service/server.h"
#include "version.h"

namespace vesk::service {

json::Value answer(server& s, std::uint64_t id, std::string_view line, json::Arena& arena, budgetShare& share,
                   std::chrono::steady_clock::time_point deadline) {
    ControlRequest request;
    if (decodeControlRequest(line, arena, request)) return failure(arena, badRequest);
    const std::string& op = request.Op;
    if (op == opHello) return json::object(arena, {{"ok", json::boolean(true)}, {"version", json::literal(version)}});
    if (op == opStatus) {
        // The copy of the core's lines and the reply's text come from the budget first.
        if (!share.growTo(share.held + s.core.statusCost(id, request.Since), deadline))
            return failure(arena, serviceBusy);
        return s.core.status(arena, id, request.Since);
    }
    if (op == opConnect) return connect(s, id, request, arena);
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
        if (s.sets.Put(request.Name, request.Data, request.Digest)) return failure(arena, sets::ruleSetInvalid);
        return success(arena);
    }
    return failure(arena, unknownOp);
}

void session(server& s, stream& io, bool admitted) {
    if (!admitted) {
        json::Arena arena;
        (void)write(io, failure(arena, untrusted));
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
    std::string line;
    for (;;) {
        if (readLine(reader, line)) return;
        std::string reply;
        {
            json::Arena arena;
            // Decoding and answering take memory of their own, which is taken from the
            // budget before they begin; a line that finds no room in its time is
            // answered "busy" and the session goes on with the next line.
            if (reader.share.growTo(decodingShare(line.capacity(), line.size()), reader.lineEnds)) {
                reply = replyLine(answer(s, id, line, arena, reader.share, reader.lineEnds));
            } else {
                reply = replyLine(failure(arena, serviceBusy));
            }
            // The reply stays charged until it is written; one that finds no room in
            // the line's time gives way to "busy".
            if (!reader.share.growTo(line.capacity() + reply.capacity(), reader.lineEnds)) {
                std::string().swap(reply);
                reply = replyLine(failure(arena, serviceBusy));
            }
        }
        // A long request's memory, and its turn, go back before the reply is written:
        // a client that does not read holds neither. What it holds, its reply, is
        // held for no longer than the write's deadline.
        if (line.capacity() > readBuffer) std::string().swap(line);
        reader.share.resize(line.capacity() + reply.capacity());
        reader.turn.reset();
        if (io.write(reply)) return;
    }
}

}  // namespace vesk::service
