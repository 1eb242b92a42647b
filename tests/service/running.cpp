#include "running.h"

#include <random>
#include <thread>

#include "core/core.h"
#include "service/server.h"
#ifndef _WIN32
#include "spawned_posix.h"
#endif

namespace vesk::servicetest {

using namespace std::chrono_literals;

serviceFolder::serviceFolder() : serviceFolder(VESK_STANDIN_CORE) {}

serviceFolder::serviceFolder(const std::string& core) {
    static int counter = 0;
    // The counter separates folders within one test process, the random number those of different
    // processes: a draw of 300042 for the second folder gives "vesk-svc-42-1".
    root = std::filesystem::temp_directory_path() /
           ("vesk-svc-" + std::to_string(std::random_device{}() % 100000) + "-" + std::to_string(counter++));
    home = root / "service";
    std::filesystem::create_directories(home);
    program = (home / std::filesystem::path(VESK_SERVICE_PROGRAM).filename()).string();
    std::filesystem::copy_file(VESK_SERVICE_PROGRAM, program);
    std::filesystem::copy_file(core, home / std::string(core::coreFileName));
}

serviceFolder::~serviceFolder() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ignored);
}

std::string endpointOf(const std::filesystem::path& home) {
#ifdef _WIN32
    (void)home;
    // The pipe's name does not depend on the folder, so two services running at once would share
    // it.
    return std::string(service::pipeName);
#else
    return (home / std::string(service::socketName)).string();
#endif
}

runningService::runningService(const serviceFolder& folder, std::string_view command,
                               const std::vector<std::string>& before)
    : endpoint(endpointOf(folder.home)) {
    std::vector<std::string> words = before;
#ifndef _WIN32
    // A root service runs its children as the core's and the check's accounts: they
    // exist for it here.
    if (command == "run" && runningAsRoot()) {
        accountView account = withAccounts(folder.root / "account", serviceAccounts(), true);
        words.insert(words.end(), account.wrapper.begin(), account.wrapper.end());
        openToEveryone(folder.root);
    }
#endif
    words.push_back(folder.program);
    words.emplace_back(command);
    core::ProcessOptions options;
    options.program = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    // A console of its own, so that a Ctrl+C reaches it alone.
    options.creationFlags = core::newConsole;
    options.hiddenWindow = true;
    core::Started started = core::startProcess(options);
    if (!started.process) throw std::runtime_error("cannot start the service: " + started.error.text);
    process = started.process;
}

runningService::~runningService() {
    // Ended outright; its core goes with it.
    if (!process) return;
    core::terminateProcess(*process);
    core::waitProcess(*process);
}

client::connection runningService::connect() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        client::connection c;
        Error e = client::open(endpoint, c);
        if (!e) return c;
        // Checked only after a failed try, so a service that has already ended is reported without
        // waiting out the 30 s.
        if (std::chrono::steady_clock::now() > deadline || core::waitProcess(*process, 0ms).done)
            throw std::runtime_error("cannot connect to the service: " + e.text + "; it wrote: " + output());
        std::this_thread::sleep_for(20ms);
    }
}

core::WaitResult runningService::interrupt() {
    core::interruptProcess(*process);
    core::WaitResult result = core::waitProcess(*process, 30s);
    // After a timeout the caller gets the result of the forced end.
    if (!result.done) {
        core::terminateProcess(*process);
        return core::waitProcess(*process);
    }
    return result;
}

std::string runningService::output() {
    std::string all;
    // Gives an empty text while the process still runs, as the loop below reads until the output
    // ends.
    if (!core::waitProcess(*process, 0ms).done) return all;
    char buffer[4096];
    for (;;) {
        std::size_t got = core::readOutput(*process, buffer, sizeof buffer);
        if (got == 0) break;
        all.append(buffer, got);
    }
    return all;
}

std::string ask(client::connection& c, std::string_view request) {
    std::string line(request);
    line += '\n';
    // A failed send or receive gives "", just as an empty reply line does.
    if (client::send(c, line)) return "";
    std::string reply;
    if (client::receiveLine(c, reply)) return "";
    return reply;
}

}  // namespace vesk::servicetest
