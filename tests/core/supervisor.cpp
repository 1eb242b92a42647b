// Supervises one run of the core at argv[1] with the control secret argv[2], then
// waits to be killed. Once the core's control API answers it prints
// "pid <core's process id> port <control port>". On Windows, `job-refusal` prints
// instead the error text that a core refused its own job would get here.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include "core/job_windows.h"
#endif
#include "support.h"

int main(int argc, char** argv) {
    using namespace vesk;
#ifdef _WIN32
    if (argc == 2 && std::string_view(argv[1]) == "job-refusal") {
        std::printf("%s\n", core::jobRefusal(ERROR_ACCESS_DENIED).c_str());
        return 0;
    }
#endif
    if (argc != 3) return 2;
    auto record = core::newCore(argv[1]);
    int port = coretest::freePort();
    if (Error e = record->start(1, coretest::configFor(port, argv[2]), port, argv[2])) {
        std::printf("error %s\n", e.text.c_str());
        return 1;
    }
    bool running = coretest::waitUntil([&] { return coretest::statusOf(*record, 1).state == "running"; },
                                       std::chrono::seconds(30));
    if (!running) {
        std::printf("error the core did not come up\n");
        return 1;
    }
    std::uint32_t pid;
    {
        std::lock_guard lock(record->mutex);
        pid = core::processId(*record->command);
    }
    std::printf("pid %u port %d\n", static_cast<unsigned>(pid), port);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
