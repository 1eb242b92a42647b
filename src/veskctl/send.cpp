// The send command: request lines from standard input, reply lines to standard
// output, byte for byte, for scripts and for debugging the service.
//
// Each request line is sent and its reply read before the next line goes out, so
// that a reply can never wait behind a request being written. A line longer than
// what is buffered here goes out in pieces as it comes. A last line without its
// line end gets one, so that the service answers it before the connection closes.
// A line longer than the service reads is not passed on: the service would end the
// connection at it without a word, so veskctl stops there and says why.
#include <memory>

#include "json/read.h"
#include "service/protocol.h"
#include "veskctl/commands.h"
#include "veskctl/conversation.h"
#include "veskctl/escape.h"
#include "veskctl/terminal.h"

namespace vesk::veskctl {
namespace {

constexpr std::size_t inputChunk = 64 * 1024;
constexpr std::size_t pieceLimit = 1024 * 1024;

struct exchange {
    conversation& c;
    bool terminal = false;      // standard output is a terminal
    std::string pending;        // the unsent start of the current line
    std::size_t lineBytes = 0;  // bytes of the current line so far, sent or not
    bool lastIsReturn = false;  // its last byte so far is "\r", which the service does not count
    std::size_t lineNumber = 1;
    std::size_t replies = 0;
    bool allOk = true;
};

// Whether the current line is already longer than a request line may be, counted
// as the service counts it.
bool tooLong(const exchange& x) { return x.lineBytes - (x.lastIsReturn ? 1 : 0) > service::maxRequest; }

void takeIn(exchange& x, std::string_view piece) {
    x.pending.append(piece);
    x.lineBytes += piece.size();
    if (!piece.empty()) x.lastIsReturn = piece.back() == '\r';
}

int sayTooLong(const exchange& x) {
    say("line " + std::to_string(x.lineNumber) + " of the input has more than " + std::to_string(service::maxRequest) +
        " bytes (8 MiB), the longest request line the service reads, and it ends the connection at a longer "
        "one; veskctl stopped at that line (" +
        std::to_string(x.replies) + (x.replies == 1 ? " reply" : " replies") + " before it)");
    return exitUsage;
}

int sayEnded(const exchange& x, const Error& e) {
    if (e.text == service::endOfStream || e.text.rfind("write: ", 0) == 0) {
        say("the service at " + x.c.endpoint + " closed the connection without answering line " +
            std::to_string(x.lineNumber) + " (after " + std::to_string(x.replies) +
            (x.replies == 1 ? " reply" : " replies") + "): it has stopped or restarted");
    } else {
        say("the connection to the service at " + x.c.endpoint + " failed at line " + std::to_string(x.lineNumber) +
            " (" + e.text + ")");
    }
    return exitUnreachable;
}

// Sends the rest of the current line and its line end, then reads its reply and
// writes it out.
int finishLine(exchange& x) {
    if (tooLong(x)) return sayTooLong(x);
    x.pending += '\n';
    Error sent = client::send(x.c.link, x.pending);
    x.pending.clear();
    std::string line;
    if (Error e = client::receiveLine(x.c.link, line))
        return sayEnded(x, e.text == service::endOfStream || !sent ? e : sent);
    writeOut((x.terminal ? escapeControls(line, true) : line) + "\n");
    ++x.replies;
    ++x.lineNumber;
    x.lineBytes = 0;
    x.lastIsReturn = false;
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
    if (int code = open(c, o)) return code;
    exchange x{c, outputIsTerminal(), {}, 0, false, 1, 0, true};
    std::unique_ptr<char[]> buffer(new char[inputChunk]);
    for (;;) {
        std::size_t got = 0;
        if (Error e = readInput(buffer.get(), inputChunk, got)) {
            say(e.text);
            return exitUsage;
        }
        if (got == 0) break;
        std::string_view chunk(buffer.get(), got);
        for (std::size_t newline = 0; (newline = chunk.find('\n')) != std::string_view::npos;) {
            takeIn(x, chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            if (int code = finishLine(x)) return code;
        }
        takeIn(x, chunk);
        if (tooLong(x)) return sayTooLong(x);
        if (x.pending.size() >= pieceLimit) {
            if (Error e = client::send(c.link, x.pending)) return sayEnded(x, e);
            x.pending.clear();
        }
    }
    if (x.lineBytes > 0)
        if (int code = finishLine(x)) return code;
    return x.allOk ? exitOk : exitFailed;
}

}  // namespace vesk::veskctl
