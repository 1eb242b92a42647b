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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int sessions = 60;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "wait_bench: %s\n", what.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& words, const fs::path& folder) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A connection to `endpoint` made by user `uid`: a child process takes the user,
// connects and hands the socket back, so the service sees that user.
vesk::client::connection connectAsUser(const std::string& endpoint, uid_t uid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = -1;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd = -1;
        }
        char byte = fd >= 0 ? 1 : 0;
        iovec part{&byte, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
    ::close(pair[0]);
    ::waitpid(pid, nullptr, 0);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (got != 1 || byte != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS)
        die("cannot connect as user " + std::to_string(uid));
    vesk::client::connection c;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    c.handle = fd;
    return c;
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

// Context switches of every thread of `pid` so far.
long switches(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

long threads(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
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
