#pragma once
// The command line: veskctl [--endpoint PATH] [--json] COMMAND [ARGUMENTS].
#include <string>
#include <string_view>
#include <vector>

namespace vesk::veskctl {

// Exit codes.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;       // the service answered with an error, or the core it ran ended by itself
inline constexpr int exitUsage = 2;        // bad arguments or an input file that cannot be sent
inline constexpr int exitUnreachable = 3;  // the service cannot be reached, or went away before answering

struct options {
    std::string command;                // "hello", "status", "connect", ...; "help" for --help, "version"
    std::vector<std::string> operands;  // the command's own arguments
    std::string endpoint;               // --endpoint; empty: the default one
    bool json = false;                  // --json: the service's reply lines as they are
    bool follow = false;                // status --follow
};

// The usage text, ending in "\n".
std::string usage();

// What follows a usage problem on standard error, ending in "\n".
inline constexpr std::string_view usageHint = "try 'veskctl --help'\n";

// Reads the arguments after the program name. Options may stand before or after the
// command; "--" ends them. Errors are the usage problem in a few words.
std::string parseOptions(const std::vector<std::string>& args, options& out);

}  // namespace vesk::veskctl
