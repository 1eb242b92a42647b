// The control service under load and at rest (Linux):
//  - round trips of "status" while a core runs, from 1, 16 and 64 clients polling at
//    once, p50 and p99, beside a floor: a minimal line-echo server on the same kind
//    of endpoint (a Unix socket, a thread per client), driven by the same client code;
//  - resident memory idle, and after 200 sessions of 1,000 requests each have gone;
//  - the service's own wake-ups (context switches of all its threads over 10 s) with
//    no client, and with one connected client whose core runs quietly;
//  - its bounds under hostile clients: 16 connections each sending an 8 MiB line of
//    small numbers at once (peak resident memory, a fresh client's "hello" meanwhile,
//    descriptors and threads after), 256 connections each sending a line of 1 MiB less
//    16 bytes at once (peak resident memory, how many were turned away and came back),
//    an unfinished 8 MiB line, a line trickled a byte a second (how long until the
//    service ends it), and a crowd of connections that each keep a line pending under
//    a 64-descriptor limit.
//
// The service caps sessions for each client user. Run as root, the benchmark's
// clients connect as users of their own, 8 to a user (uids from 30000), so that the
// caps in all and the budget, not one user's cap, are what the figures show.
//
//   service_bench VESK-SERVICE STANDIN-CORE [SECONDS per load step, default 3] [all|load|bounds|budget]
//   ("budget": only the 256 lines just under 1 MiB)
//   service_bench --echo SOCKET        (the floor server; started by the benchmark)
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "service_bench: %s\n", what.c_str());
    std::exit(1);
}

// The floor: reads lines and writes each back, a thread per client.
[[noreturn]] void echoServer(const char* path) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
        die("echo server cannot listen");
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
            std::string pending;
            char buffer[65536];
            for (;;) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::size_t newline;
                while ((newline = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, newline + 1);
                    pending.erase(0, newline + 1);
                    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
                }
            }
            ::close(fd);
        }).detach();
    }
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

vesk::client::connection connectTo(const std::string& endpoint) {
    for (int i = 0; i < 500; ++i) {
        vesk::client::connection c;
        if (!vesk::client::open(endpoint, c)) return c;
        std::this_thread::sleep_for(10ms);
    }
    die("cannot connect to " + endpoint);
}

// Whether the clients connect as users of their own (the benchmark runs as root).
bool asManyUsers() { return ::geteuid() == 0; }

// A connection to `endpoint` made by user `uid`: a child process takes the user,
// connects and hands the socket back. The service sees the user who connected.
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

// The `index`th client's connection: as a user of its own for every 8 clients when
// the benchmark runs as root, else as the benchmark's own user.
vesk::client::connection clientConnection(const std::string& endpoint, int index) {
    if (!asManyUsers()) return connectTo(endpoint);
    return connectAsUser(endpoint, static_cast<uid_t>(30000 + index / 8));
}

std::string ask(vesk::client::connection& c, const std::string& line) {
    if (vesk::client::send(c, line)) die("send failed");
    std::string reply;
    if (vesk::client::receiveLine(c, reply)) die("no reply");
    return reply;
}

struct latencies {
    double p50 = 0, p99 = 0;
    std::size_t count = 0;
};

// `clients` connections each sending `request` and waiting for the reply, for `span`.
latencies load(const std::string& endpoint, int clients, const std::string& request, std::chrono::seconds span) {
    std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
    std::vector<vesk::client::connection> connections;
    for (int i = 0; i < clients; ++i) connections.push_back(clientConnection(endpoint, i));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    auto end = clock_type::now() + 100ms + span;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            auto& mine = each[static_cast<std::size_t>(i)];
            while (clock_type::now() < end) {
                auto begin = clock_type::now();
                ask(connections[static_cast<std::size_t>(i)], request);
                mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
            }
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    latencies l;
    l.count = all.size();
    if (!all.empty()) {
        l.p50 = all[all.size() / 2];
        l.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return l;
}

// Resident memory in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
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

long wakeupsOver(pid_t pid, std::chrono::seconds span) {
    long before = switches(pid);
    std::this_thread::sleep_for(span);
    return switches(pid) - before;
}

long descriptors(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// Samples the resident memory of `pid` every 2 ms while it lives; `peak` is the
// highest seen.
struct residentSampler {
    explicit residentSampler(pid_t pid)
        : thread([this, pid] {
              while (!done) {
                  peak = std::max(peak.load(), residentKiB(pid));
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~residentSampler() {
        done = true;
        thread.join();
    }
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread thread;
};

// A request line of exactly `size` bytes and its line end: a hello carrying a list
// of zeros, which the service reads whole before it answers.
std::string hostileLine(std::size_t size) {
    std::string line = "{\"op\":\"hello\",\"pad\":[0";
    line.reserve(size + 1);
    while (line.size() + 4 <= size) line += ",0";
    line += "]}";
    line.append(size - line.size(), ' ');
    return line + "\n";
}

// A request line of exactly `size` bytes and its line end in the shape that costs
// the most to decode for its size: a hello carrying a list of empty rule objects,
// each of which becomes a record of three strings.
std::string costliestLine(std::size_t size) {
    std::string line = "{\"op\":\"hello\",\"routes\":[{}";
    line.reserve(size + 1);
    while (line.size() + 5 <= size) line += ",{}";
    line += "]}";
    line.append(size - line.size(), ' ');
    return line + "\n";
}

// How long a new client waits for its "hello" to be answered; `answered` is false
// when the service refused it, closed the connection or `limit` passed first.
struct helloTime {
    double ms = 0;
    bool answered = false;
    std::string reply;
};
helloTime timeHello(const std::string& endpoint, std::chrono::milliseconds limit) {
    helloTime t;
    auto begin = clock_type::now();
    vesk::client::connection c;
    if (vesk::client::open(endpoint, c)) return t;
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> reply = result->get_future();
    // The client goes on its own thread, so that a service that never answers only
    // costs the limit.
    // A failed send still reads, as veskctl does: a service that turns the client away
    // answers and closes without reading.
    std::thread([c = std::move(c), result]() mutable {
        std::string line;
        (void)vesk::client::send(c, "{\"op\":\"hello\"}\n");
        if (vesk::client::receiveLine(c, line)) line.clear();
        result->set_value(line);
    }).detach();
    if (reply.wait_for(limit) == std::future_status::ready) {
        t.reply = reply.get();
        t.answered = t.reply.find("\"ok\":true") != std::string::npos;
    }
    t.ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
    return t;
}

// Sends `line` on a connection of its own and reads the reply.
void sendAndRead(const std::string& endpoint, int index, const std::string& line, std::atomic<int>& answered) {
    vesk::client::connection c = clientConnection(endpoint, index);
    std::string reply;
    if (!vesk::client::send(c, line) && !vesk::client::receiveLine(c, reply) && !reply.empty()) ++answered;
}

// Hostile lines and a crowd of connections; last, since it leaves the service with a
// limit of 64 descriptors.
void nearMiBLines(pid_t service, const std::string& endpoint);

void bounds(pid_t service, const std::string& endpoint) {
    std::this_thread::sleep_for(1s);
    long idleFds = descriptors(service), idleThreads = threads(service);
    std::printf("\nbounds under hostile clients; at rest: resident %.1f MiB, %ld descriptors, %ld threads\n",
                residentKiB(service) / 1024.0, idleFds, idleThreads);

    // 16 lines of 8 MiB at once, with a fresh client's hello every 20 ms meanwhile.
    const std::string line = hostileLine(8 * 1024 * 1024);
    std::atomic<int> answered{0};
    std::vector<double> hellos;
    int unanswered = 0;
    double took = 0;
    long peak = 0;
    {
        residentSampler sampler(service);
        std::atomic<bool> sending{true};
        std::thread prober([&] {
            while (sending) {
                helloTime t = timeHello(endpoint, 5s);
                if (t.answered) {
                    hellos.push_back(t.ms);
                } else {
                    ++unanswered;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        auto begin = clock_type::now();
        std::vector<std::thread> senders;
        for (int i = 0; i < 16; ++i)
            senders.emplace_back(sendAndRead, std::cref(endpoint), i, std::cref(line), std::ref(answered));
        for (std::thread& t : senders) t.join();
        took = std::chrono::duration<double>(clock_type::now() - begin).count();
        sending = false;
        prober.join();
        peak = sampler.peak;
    }
    std::sort(hellos.begin(), hellos.end());
    auto slow = hellos.end() - std::upper_bound(hellos.begin(), hellos.end(), 100.0);
    std::this_thread::sleep_for(1s);
    std::printf(
        "16 connections x 8 MiB line at once: %d answered in %.2f s, peak resident %.1f MiB; %zu hellos "
        "meanwhile: p50 %.1f ms, max %.1f ms, %td over 100 ms, %d unanswered; after: resident %.1f MiB, "
        "%ld descriptors, %ld threads\n",
        answered.load(), took, peak / 1024.0, hellos.size(), hellos.empty() ? 0.0 : hellos[hellos.size() / 2],
        hellos.empty() ? 0.0 : hellos.back(), slow, unanswered, residentKiB(service) / 1024.0, descriptors(service),
        threads(service));

    nearMiBLines(service, endpoint);

    // A line trickled a byte a second, well within the limit between bytes: the
    // service ends it once it is not whole a minute after its first byte.
    {
        vesk::client::connection c = clientConnection(endpoint, 0);
        const std::string slow = hostileLine(4096);
        std::atomic<bool> closed{false};
        auto begin = clock_type::now();
        std::thread reader([&] {
            std::string reply;
            (void)vesk::client::receiveLine(c, reply);
            closed = true;
        });
        for (std::size_t at = 0; at < slow.size() && !closed; ++at) {
            (void)vesk::client::send(c, std::string_view(slow).substr(at, 1));
            for (int i = 0; i < 10 && !closed; ++i) std::this_thread::sleep_for(100ms);
            if (clock_type::now() - begin > 120s) break;
        }
        if (!closed) ::shutdown(static_cast<int>(c.handle), SHUT_RDWR);  // the service never ended it
        reader.join();
        std::printf("a line trickled a byte a second: %s %.1f s after its first byte\n",
                    closed ? "ended by the service" : "still open",
                    std::chrono::duration<double>(clock_type::now() - begin).count());
    }

    // One unfinished line of 8 MiB: what the service holds for it while it waits.
    {
        long before = residentKiB(service);
        vesk::client::connection c = connectTo(endpoint);
        if (vesk::client::send(c, std::string_view(line).substr(0, line.size() - 2))) die("send failed");
        std::this_thread::sleep_for(1s);
        std::printf("an unfinished 8 MiB line: resident %+.1f MiB while its connection stays open\n",
                    (residentKiB(service) - before) / 1024.0);
    }
    std::this_thread::sleep_for(1s);

    // 70 connections each with a line pending, under a limit of 64 descriptors.
    rlimit limit{64, 64};
    if (::prlimit(service, RLIMIT_NOFILE, &limit, nullptr) != 0) die("cannot limit the service's descriptors");
    std::vector<vesk::client::connection> crowd;
    for (int i = 0; i < 70; ++i) {
        vesk::client::connection c = clientConnection(endpoint, i);
        (void)vesk::client::send(c, " ");
        crowd.push_back(std::move(c));
    }
    std::this_thread::sleep_for(1s);
    helloTime crowded = timeHello(endpoint, 10s);
    std::printf("70 connections with a line pending, 64 descriptors: a new client's hello %s after %.1f ms %s\n",
                crowded.answered        ? "answered"
                : crowded.reply.empty() ? "not answered"
                                        : "refused",
                crowded.ms, crowded.reply.c_str());
    crowd.clear();
    std::this_thread::sleep_for(2s);
    helloTime after = timeHello(endpoint, 10s);
    std::this_thread::sleep_for(1s);
    std::printf("once they have gone: hello %s after %.1f ms; then %ld descriptors, %ld threads\n",
                after.answered ? "answered" : "not answered", after.ms, descriptors(service), threads(service));
}

// 256 lines just under 1 MiB at once, of the costliest shape. A client turned away
// ("too many connections") tries again after 50 ms.
void nearMiBLines(pid_t service, const std::string& endpoint) {
    {
        const std::string nearMiB = costliestLine(1024 * 1024 - 16);
        std::atomic<int> done{0}, refusals{0};
        long nearPeak = 0;
        auto begin = clock_type::now();
        {
            residentSampler sampler(service);
            std::vector<std::thread> clients;
            for (int i = 0; i < 256; ++i) {
                clients.emplace_back([&, i] {
                    for (int attempt = 0; attempt < 2000; ++attempt) {
                        vesk::client::connection c = clientConnection(endpoint, i);
                        std::string reply;
                        (void)vesk::client::send(c, nearMiB);
                        if (vesk::client::receiveLine(c, reply)) reply.clear();
                        if (reply.find("\"ok\":true") != std::string::npos) {
                            ++done;
                            return;
                        }
                        ++refusals;
                        std::this_thread::sleep_for(50ms);
                    }
                });
            }
            for (std::thread& t : clients) t.join();
            nearPeak = sampler.peak;
        }
        double nearTook = std::chrono::duration<double>(clock_type::now() - begin).count();
        std::this_thread::sleep_for(1s);
        std::printf(
            "256 connections x (1 MiB - 16 B) line of empty rules at once%s: %d answered in %.2f s after %d refusals, "
            "peak resident %.1f MiB; after: resident %.1f MiB, %ld descriptors, %ld threads\n",
            asManyUsers() ? " (32 users)" : " (one user)", done.load(), nearTook, refusals.load(), nearPeak / 1024.0,
            residentKiB(service) / 1024.0, descriptors(service), threads(service));
    }
}

// Wake-ups at rest, round trips under load beside the floor, and memory after many
// sessions.
void loadAndRest(pid_t service, const std::string& endpoint, const std::string& floorEndpoint,
                 std::chrono::seconds span) {
    long idle = residentKiB(service);
    long idleWakeups = wakeupsOver(service, 10s);
    std::printf("idle, no client: resident %.1f MiB, %ld threads, %ld context switches in 10 s\n", idle / 1024.0,
                threads(service), idleWakeups);

    // One client owns a running core; the others see it busy.
    vesk::client::connection owner = connectTo(endpoint);
    std::string profile =
        R"({"op":"connect","source":{"outbounds":[{"type":"vless","tag":"Tokyo","server":"t.example","server_port":443}]}})"
        "\n";
    if (ask(owner, profile) != R"({"ok":true})") die("connect failed");
    for (int i = 0;; ++i) {
        if (ask(owner, "{\"op\":\"status\"}\n").find("\"running\"") != std::string::npos) break;
        if (i > 3000) die("the core did not come up");
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    long quietWakeups = wakeupsOver(service, 10s);
    std::printf("one client, core running quietly: %ld threads, %ld context switches in 10 s\n", threads(service),
                quietWakeups);

    std::printf("\nround trip of \"status\" (service) and of an echoed line (floor), %lld s per step\n",
                static_cast<long long>(span.count()));
    std::printf("%8s %12s %12s %12s %12s %10s %10s\n", "clients", "service p50", "service p99", "floor p50",
                "floor p99", "p99 ratio", "requests");
    const std::string status = "{\"op\":\"status\",\"since\":1000000}\n";
    const std::string echoLine = "{\"end\":\"\",\"ok\":true,\"state\":\"busy\"}\n";
    for (int clients : {1, 16, 64}) {
        latencies s = load(endpoint, clients, status, span);
        latencies f = load(floorEndpoint, clients, echoLine, span);
        std::printf("%8d %10.1f us %10.1f us %10.1f us %10.1f us %10.2f %10zu\n", clients, s.p50, s.p99, f.p50, f.p99,
                    f.p99 > 0 ? s.p99 / f.p99 : 0.0, s.count);
    }
    owner = vesk::client::connection();  // its core stops with it
    std::this_thread::sleep_for(1s);

    long before = residentKiB(service);
    auto started = clock_type::now();
    std::vector<std::thread> waves;
    std::atomic<int> next{0};
    for (int worker = 0; worker < 8; ++worker) {
        waves.emplace_back([&, worker] {
            for (int session; (session = next++) < 200;) {
                vesk::client::connection c = clientConnection(endpoint, worker * 8);
                for (int request = 0; request < 1000; ++request)
                    ask(c, request % 2 ? "{\"op\":\"hello\"}\n" : "{\"op\":\"status\",\"since\":5}\n");
            }
        });
    }
    for (std::thread& t : waves) t.join();
    double took = std::chrono::duration<double>(clock_type::now() - started).count();
    std::this_thread::sleep_for(1s);
    long after = residentKiB(service);
    std::printf(
        "\nresident memory: idle %.2f MiB; before the sessions %.2f MiB; after 200 sessions x 1,000 requests "
        "(%.1f s) have gone %.2f MiB (%+.2f MiB from idle), %ld threads\n",
        idle / 1024.0, before / 1024.0, took, after / 1024.0, (after - idle) / 1024.0, threads(service));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--echo") echoServer(argv[2]);
    if (argc < 3) die("usage: service_bench VESK-SERVICE STANDIN-CORE [SECONDS] [all|load|bounds|budget]");
    std::chrono::seconds span(argc > 3 ? std::atoi(argv[3]) : 3);
    std::string what = argc > 4 ? argv[4] : "all";
    if (what != "all" && what != "load" && what != "bounds" && what != "budget") die("unknown part: " + what);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes

    fs::path folder = fs::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid()));
    fs::path home = folder / "service";
    fs::create_directories(home);
    fs::copy_file(argv[1], home / "vesk-service");
    fs::copy_file(argv[2], home / "sing-box");
    std::string endpoint = (home / "vesk.sock").string();
    std::string floorEndpoint = (folder / "echo.sock").string();

    pid_t service = spawn({(home / "vesk-service").string(), "debug"}, home);
    pid_t echo = spawn({fs::canonical("/proc/self/exe").string(), "--echo", floorEndpoint}, folder);
    (void)connectTo(endpoint);  // each returns once its endpoint answers; the connection closes at once
    (void)connectTo(floorEndpoint);
    std::this_thread::sleep_for(500ms);

    if (what == "all" || what == "load") loadAndRest(service, endpoint, floorEndpoint, span);
    if (what == "all" || what == "bounds") bounds(service, endpoint);
    if (what == "budget") nearMiBLines(service, endpoint);

    ::kill(service, SIGINT);
    ::kill(echo, SIGKILL);
    ::waitpid(service, nullptr, 0);
    ::waitpid(echo, nullptr, 0);
    fs::remove_all(folder);
    return 0;
}
