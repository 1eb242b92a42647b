// The send command: request lines from standard input, reply lines to standard
// output, byte for byte, for scripts and for debugging the service.
//
// Each request line is sent and its reply read before the next line goes out, so
// that a reply can never wait behind a request being written. A line longer than
// what is buffered here goes out in pieces as it comes. A last line without its
// line end gets one, so that the service answers it before the connection closes.
#include <memory>

#include "json/read.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

constexpr std::size_t inputChunk = 64 * 1024;
constexpr std::size_t pieceLimit = 1024 * 1024;

struct exchange {
    conversation& c;
    std::string pending;     // the unsent start of the current line
    bool midLine = false;    // part of the current line has gone out already
    std::size_t replies = 0;
    bool allOk = true;
};

// Sends the rest of the current line and its line end, then reads its reply and
// writes it out.
int finishLine(exchange& x) {
    x.pending += '\n';
    Error sent = client::send(x.c.link, x.pending);
    x.pending.clear();
    x.midLine = false;
    std::string line;
    if (Error e = client::receiveLine(x.c.link, line)) {
        say("the service at " + x.c.endpoint + " ended the connection after " + std::to_string(x.replies) +
            (x.replies == 1 ? " reply" : " replies") + " (" + (sent ? sent.text : e.text) + ")");
        return exitUnreachable;
    }
    writeOut(line + "\n");
    ++x.replies;
    reply r;
    r.line = std::move(line);
    if (json::read(r.line, r.arena, r.value)) {
        x.allOk = false;
        return exitOk;
    }
    const json::Value* ok = json::find(r.value, "ok");
    if (ok == nullptr || ok->kind != json::Kind::boolean || !ok->flag) x.allOk = false;
    // The service closes the connection after this one.
    r.error = std::string(json::stringAt(r.value, "error"));
    if (r.error == service::untrusted) return refused(x.c, r, "send");
    return exitOk;
}

}  // namespace

int send(const options& o) {
    conversation c;
    if (int code = open(c, endpointOf(o), o.json)) return code;
    exchange x{c, {}, false, 0, true};
    std::unique_ptr<char[]> buffer(new char[inputChunk]);
    for (;;) {
        std::size_t got = 0;
        if (Error e = readInput(buffer.get(), inputChunk, got)) {
            say(e.text);
            return exitUsage;
        }
        if (got == 0) break;
        std::string_view chunk(buffer.get(), got);
        for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
            x.pending.append(chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            if (int code = finishLine(x)) return code;
        }
        x.pending.append(chunk);
        if (x.pending.size() >= pieceLimit) {
            if (Error e = client::send(c.link, x.pending)) {
                say("the service at " + c.endpoint + " ended the connection (" + e.text + ")");
                return exitUnreachable;
            }
            x.pending.clear();
            x.midLine = true;
        }
    }
    if (x.midLine || !x.pending.empty())
        if (int code = finishLine(x)) return code;
    return x.allOk ? exitOk : exitFailed;
}

}  // namespace vesk::veskctl
