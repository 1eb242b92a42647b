#include "veskctl/options.h"

#include <array>

#include "veskctl/endpoint.h"

namespace vesk::veskctl {
namespace {

struct commandShape {
    std::string_view name;
    std::size_t operands;
};

constexpr std::array<commandShape, 10> commands{{
    {"hello", 0},
    {"status", 0},
    {"connect", 1},
    {"plan", 1},
    {"disconnect", 0},
    {"rule-sets", 0},
    {"put-rule-set", 2},
    {"send", 0},
    {"help", 0},
    {"version", 0},
}};

}  // namespace

std::string usage() {
    return "usage: veskctl [--endpoint PATH] [--json] COMMAND\n"
           "commands:\n"
           "  hello                   the service's version\n"
           "  status [--follow]       the core's state; --follow keeps watching until Ctrl+C\n"
           "  connect FILE            start the core with the profile and settings in FILE, show it coming up\n"
           "                          and keep it until Ctrl+C or until it ends\n"
           "  plan FILE               what connect FILE would run: the nodes, the outbounds left out and the\n"
           "                          rules dropped, each with why; nothing is started\n"
           "  disconnect              stop a core started on this connection (never another client's)\n"
           "  rule-sets               the rule sets the service keeps, with their SHA-256 digests\n"
           "  put-rule-set NAME FILE  upload the rule-set file FILE under NAME\n"
           "  send                    request lines from standard input, reply lines to standard output\n"
           "  version                 veskctl's own version (also --version)\n"
           "options:\n"
           "  --endpoint PATH         the service's socket or pipe (default: " +
           defaultEndpointText() +
           ")\n"
           "  --json                  print the service's reply lines as they are\n"
           "exit codes: 0 success, 1 the service answered with an error, 2 usage, 3 the service cannot be reached\n";
}

std::string parseOptions(const std::vector<std::string>& args, options& out) {
    bool optionsEnded = false;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty argument are words, not options.
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--json") {
            out.json = true;
        } else if (a == "--follow" || a == "-f") {
            out.follow = true;
        } else if (a == "--help" || a == "-h") {
            out.command = "help";
        } else if (a == "--version") {
            // Help wins in either order: --help overwrites "version", and "version" is set only
            // while no command is.
            if (out.command.empty()) out.command = "version";
        } else if (a == "--endpoint") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return "--endpoint needs a socket or pipe";
            // The next argument is taken as the value even when it starts with "-", and the loop
            // then skips it. A later --endpoint replaces an earlier one.
            out.endpoint = args[++i];
        } else if (a.rfind("--endpoint=", 0) == 0) {
            // 11 is the length of "--endpoint=".
            out.endpoint = a.substr(11);
            if (out.endpoint.empty()) return "--endpoint needs a socket or pipe";
        } else {
            return "unknown option " + a;
        }
    }
    // Only the option forms have set a command by now, and they succeed whatever words or endpoint
    // came with them. The word "help" goes through the checks below instead, so "help status" is
    // refused.
    if (out.command == "help" || out.command == "version") return {};
    if (std::string problem = endpointProblem(out.endpoint); !problem.empty()) return "--endpoint: " + problem;
    if (words.empty()) return "no command";
    out.command = words[0];
    out.operands.assign(words.begin() + 1, words.end());
    for (const commandShape& c : commands) {
        if (c.name != out.command) continue;
        if (out.operands.size() != c.operands) {
            // A count above one reads "two arguments", so a command with three operands would need
            // wording of its own.
            return out.command + " takes " +
                   (c.operands == 0   ? std::string("no arguments")
                    : c.operands == 1 ? std::string("one argument")
                                      : std::string("two arguments"));
        }
        if (out.follow && out.command != "status") return "--follow goes with status only";
        return {};
    }
    return "unknown command " + out.command;
}

}  // namespace vesk::veskctl
