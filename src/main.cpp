// vesk-service: the command line.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "build_config.h"
#ifdef _WIN32
#include "core/console_windows.h"
#endif
#include "error.h"
#include "service/server.h"
#include "version.h"

namespace {

constexpr std::string_view usageLine = "usage: vesk-service run | debug | build-config | version\n";

// A command's result: its error's text on standard error and code 1, else 0.
int exitWith(const vesk::Error& error) {
    if (!error) return 0;
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
}

// The service's commands end the process without unwinding it: tasks that are
// still blocked on the endpoint or in sessions refer to the service's records.
[[noreturn]] void endService(const vesk::Error& error) {
    int code = exitWith(error);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Started as the helper that sends a stopping core its Ctrl+C: no argument, and the
    // role in an environment variable, so no command word is taken from users.
    if (std::optional<int> helped = vesk::core::interruptHelperRole(argc)) return *helped;
    // Bytes in, bytes out: no line-end translation on the standard streams.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "version") {
        std::printf("%.*s %.*s\n", static_cast<int>(vesk::programName.size()), vesk::programName.data(),
                    static_cast<int>(vesk::version.size()), vesk::version.data());
        return 0;
    }
    if (command == "build-config") return exitWith(vesk::buildConfig(stdin, stdout));
    if (command == "run") endService(vesk::service::runService(false));
    if (command == "debug") endService(vesk::service::runService(true));
    std::fwrite(usageLine.data(), 1, usageLine.size(), stderr);
    return 2;
}
