// A session: the requests of one client, answered one after another.
#include <string>

#include "json/value.h"
#include "service/server.h"
#include "version.h"

namespace vesk::service {

json::Value answer(server& s, std::uint64_t id, std::string_view line, json::Arena& arena) {
    ControlRequest request;
    if (Error e = decodeControlRequest(line, arena, request))
        return failure(arena, badRequest, badRequestReason(e.text));
    const std::string& op = request.Op;
    if (op == opHello) return json::object(arena, {{"ok", json::boolean(true)}, {"version", json::literal(version)}});
    if (op == opStatus) return s.core.status(arena, id, request.Since);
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
                reply = replyLine(answer(s, id, line, arena));
            } else {
                reply = replyLine(failure(arena, serviceOverloaded, serviceOverloadedReason));
            }
        }
        // A long request's memory, and its turn, go back before the reply is written:
        // a client that does not read holds neither.
        if (line.capacity() > readBuffer) std::string().swap(line);
        reader.share.resize(line.capacity());
        reader.turn.reset();
        if (io.write(reply)) return;
    }
}

}  // namespace vesk::service
