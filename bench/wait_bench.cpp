// Held statuses ("status" with "wait") on the control service (Linux):
//  - what 60 sessions holding a status over a quiet core cost the service: the
//    context switches of all its threads over 10 s (the core is another process);
//  - how soon a new line of the core reaches its owner's held status: the stand-in
//    prints a line with its monotonic clock every 20 ms, and the owner, following with
//    held statuses while 59 other sessions hold theirs, notes when each line arrives
//    (p50, p99 and the most, over about 10 s).
//
// The service caps sessions for each client user (16), so the 60 sessions connect as
// users of their own, 8 to a user (uids from 31000): the benchmark runs as root, and
// opens the debug-mode socket (its user's alone) to them.
//
//   wait_bench VESK-SERVICE STANDIN-CORE [SECONDS, default 10]
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "local_clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int sessions = 60;

using bench::connectAsUser;
using bench::spawn;
using bench::switches;
using bench::threads;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "wait_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string ask(vesk::client::connection& c, const std::string& line) {
    if (vesk::client::send(c, line + "\n")) die("send failed");
    std::string reply;
    if (vesk::client::receiveLine(c, reply)) die("no reply to " + line);
    return reply;
}

// The integer after "\"key\":" in a reply line; -1 when absent.
long long number(const std::string& reply, const std::string& key) {
    std::size_t at = reply.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(reply.c_str() + at + key.size() + 3);
}

std::string heldRequest(long long since) {
    return "{\"op\":\"status\",\"wait\":30000,\"since\":" + std::to_string(since) + "}";
}

const std::string profile =
    R"({"op":"connect","source":{"outbounds":[{"type":"vless","tag":"Tokyo","server":"t.example","server_port":443}]}})";

// Connects `owner` (which starts the core) and the others; returns once the core runs.
void startCore(vesk::client::connection& owner) {
    if (ask(owner, profile) != R"({"ok":true})") die("the core did not start");
    auto deadline = clock_type::now() + 30s;
    while (ask(owner, R"({"op":"status"})").find("\"running\"") == std::string::npos) {
        if (clock_type::now() > deadline) die("the core did not come up");
        std::this_thread::sleep_for(20ms);
    }
}

// Sends a held status on each of `others` (their replies are read at the end).
void holdAll(std::vector<vesk::client::connection>& others) {
    for (auto& c : others) {
        ask(c, R"({"op":"status"})");  // the view each holds from
        if (vesk::client::send(c, heldRequest(0) + "\n")) die("send failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: wait_bench VESK-SERVICE STANDIN-CORE [SECONDS]");
    if (::geteuid() != 0) die("run as root: the 60 sessions connect as users of their own (the caps per user)");
    std::chrono::seconds span(argc > 3 ? std::atoi(argv[3]) : 10);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    fs::path folder = fs::temp_directory_path() / ("vesk-wait-bench-" + std::to_string(::getpid()));
    fs::path home = folder / "service";
    fs::create_directories(home);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy_file(argv[1], home / "vesk-service");
    fs::copy_file(argv[2], home / "sing-box");
    std::string endpoint = (home / "vesk.sock").string();

    pid_t service = spawn({(home / "vesk-service").string(), "debug"}, home);
    for (int i = 0; i < 500 && ::access(endpoint.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    // Debug mode makes its socket its user's alone; the benchmark's users need it too.
    if (::chmod(endpoint.c_str(), 0666) != 0) die("cannot open the socket to the benchmark's users");
    auto user = [](int index) { return static_cast<uid_t>(31000 + index / 8); };

    // 1. A quiet core: its owner and 59 others hold a status each.
    vesk::client::connection owner = connectAsUser(endpoint, user(0));
    startCore(owner);
    std::vector<vesk::client::connection> others;
    for (int i = 1; i < sessions; ++i) others.push_back(connectAsUser(endpoint, user(i)));
    long long next = number(ask(owner, R"({"op":"status"})"), "next");
    if (vesk::client::send(owner, heldRequest(next) + "\n")) die("send failed");
    holdAll(others);
    std::this_thread::sleep_for(500ms);  // every status is held by then
    long before = switches(service);
    std::this_thread::sleep_for(span);
    long quiet = switches(service) - before;
    std::printf(
        "%d sessions holding a status over a quiet core: %ld context switches of the service's %ld threads "
        "in %lld s (goal: at most 2)\n",
        sessions, quiet, threads(service), static_cast<long long>(span.count()));
    std::string reply;
    if (vesk::client::receiveLine(owner, reply)) die("no reply to the owner's held status");
    for (auto& c : others)
        if (vesk::client::receiveLine(c, reply)) die("no reply to a held status");

    // 2. A core that prints a line every 20 ms, followed by its owner with held statuses.
    {
        std::ofstream switches(home / "standin-switches");
        switches << "STANDIN_TICK_MS=20\n";
    }
    ask(owner, R"({"op":"disconnect"})");
    startCore(owner);
    holdAll(others);
    next = number(ask(owner, R"({"op":"status"})"), "next");
    std::vector<double> delays;  // ms from a line's printing to its arrival at the owner
    auto end = clock_type::now() + span;
    while (clock_type::now() < end) {
        reply = ask(owner, heldRequest(next));
        auto arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch());
        next = number(reply, "next");
        for (std::size_t at = reply.find("\"tick "); at != std::string::npos; at = reply.find("\"tick ", at + 1)) {
            const char* text = reply.c_str() + at + 6;
            char* rest = nullptr;
            std::strtoll(text, &rest, 10);
            long long printed = std::strtoll(rest, nullptr, 10);
            delays.push_back(static_cast<double>(arrived.count() - printed) / 1e6);
        }
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) die("no line reached the owner");
    std::printf(
        "a new line reaching its owner's held status, %zu lines while %d others hold theirs: p50 %.2f ms, "
        "p99 %.2f ms, most %.2f ms (goal: p99 within 5 ms)\n",
        delays.size(), sessions - 1, delays[delays.size() / 2],
        delays[std::min(delays.size() - 1, delays.size() * 99 / 100)], delays.back());

    ::kill(service, SIGINT);
    ::waitpid(service, nullptr, 0);
    fs::remove_all(folder);
    return 0;
}
