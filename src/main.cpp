// vesk-service: the command line.
#include <cstdio>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "build_config.h"
#include "error.h"
#include "version.h"

namespace {

constexpr std::string_view usageLine = "usage: vesk-service run | debug | build-config | version\n";

// A command's result: its error's text on standard error and code 1, else 0.
int exitWith(const vesk::Error& error) {
    if (!error) return 0;
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
}

vesk::Error runService(bool console) {
    (void)console;
    return vesk::fail("the control service is not part of this build yet");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes in, bytes out: no line-end translation on the standard streams.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "version") {
        std::printf("%s %s\n", vesk::programName.data(), vesk::version.data());
        return 0;
    }
    if (command == "build-config") return exitWith(vesk::buildConfig(stdin, stdout));
    if (command == "run") return exitWith(runService(false));
    if (command == "debug") return exitWith(runService(true));
    std::fwrite(usageLine.data(), 1, usageLine.size(), stderr);
    return 2;
}
