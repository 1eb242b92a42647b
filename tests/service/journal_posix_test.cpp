// `vesk-service run` under systemd's eyes: readiness, stopping and the core's state on
// a notification socket of the test's own, and the service's life as journal lines on
// standard error, with nothing of the user's traffic among them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "descriptor_posix.h"
#include "running.h"
#include "sets/digest.h"
#include "spawned_posix.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

// A notification socket as systemd makes one: a datagram socket at an abstract name
// ("@...") or at a path. $NOTIFY_SOCKET names it for the services started while
// `announce` lives.
struct notifySocket {
    notifySocket(bool abstract, const std::filesystem::path& folder) {
        std::string unique = std::to_string(std::random_device{}());
        name = abstract ? "@vesk-notify-test-" + unique : (folder / "notify").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (abstract) address.sun_path[0] = '\0';
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        socket = descriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("cannot make the notification socket " + name);
    }
    // The next message; empty when none comes within `limit`.
    std::string next(std::chrono::milliseconds limit = 30s) {
        pollfd wait{socket.fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return "";
        char buffer[4096];
        ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        std::string message = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
        received.push_back(message);
        return message;
    }
    // The service `folder` runs with `command`, started with $NOTIFY_SOCKET naming this socket.
    std::unique_ptr<runningService> start(const serviceFolder& folder) {
        coretest::setEnvironment("NOTIFY_SOCKET", &name);
        auto service = std::make_unique<runningService>(folder, "run");
        coretest::setEnvironment("NOTIFY_SOCKET", nullptr);
        return service;
    }

    std::string name;
    descriptor socket;
    std::vector<std::string> received;
};

void stopWithSigterm(runningService& service) {
    ::kill(static_cast<pid_t>(core::processId(*service.process)), SIGTERM);
}

TEST(Readiness, ReadyOnceTheSocketAcceptsAndStoppingOnSigterm) {
    for (bool abstract : {true, false}) {
        SCOPED_TRACE(abstract ? "an abstract socket" : "a socket file");
        serviceFolder folder;
        notifySocket manager(abstract, folder.root);
        auto service = manager.start(folder);
        ASSERT_EQ(manager.next(), "READY=1\nSTATUS=core stopped");
        // Ready means ready: the socket takes a connection at once, untried before.
        client::connection c;
        Error opened = client::open(service->endpoint, c);
        EXPECT_FALSE(opened) << opened.text;

        stopWithSigterm(*service);
        EXPECT_EQ(manager.next(), "STOPPING=1");
        core::WaitResult end = core::waitProcess(*service->process, 30s);
        ASSERT_TRUE(end.done);
        EXPECT_EQ(end.code, 0u) << service->output();
        EXPECT_EQ(manager.next(200ms), "") << "nothing more";
    }
}

// The control client copied to `path` and started with `arguments` on the endpoint.
// With `wrapper`, the words that run it (setpriv to an ordinary user, say).
std::shared_ptr<core::Process> startClient(const std::filesystem::path& path, const std::string& endpoint,
                                           std::vector<std::string> arguments, std::vector<std::string> wrapper = {}) {
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(VESK_CTL_PROGRAM, path);
    }
    std::vector<std::string> words = std::move(wrapper);
    words.insert(words.end(), {path.string(), "--endpoint", endpoint});
    words.insert(words.end(), arguments.begin(), arguments.end());
    core::ProcessOptions options;
    options.program = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) throw std::runtime_error(started.error.text);
    return started.process;
}

// Runs the client to its end; its output.
std::string runClient(const std::filesystem::path& path, const std::string& endpoint,
                      std::vector<std::string> arguments, std::vector<std::string> wrapper = {}) {
    auto client = startClient(path, endpoint, std::move(arguments), std::move(wrapper));
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(*client, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    core::waitProcess(*client);
    return output;
}

// Whether `line` is `pattern`, where each '#' of the pattern stands for a number
// (digits, maybe with a decimal point between them).
bool matches(std::string_view pattern, std::string_view line) {
    std::size_t at = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (at >= line.size() || line[at] != p) return false;
            ++at;
            continue;
        }
        std::size_t from = at;
        auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
        while (digit(at) || (at < line.size() && line[at] == '.' && digit(at + 1))) ++at;
        if (at == from) return false;
    }
    return at == line.size();
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process ids of the children of process `pid`.
std::vector<std::string> childrenOf(std::uint32_t pid) {
    std::vector<std::string> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::istringstream in(fileText((task.path() / "children").string()));
        for (std::string child; in >> child;) children.push_back(child);
    }
    return children;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What only the user's traffic holds: the profile's nodes, addresses and secrets,
// the settings' sites, rules, hosts and name servers.
const std::vector<std::string> privateTexts = {
    "NodeTag-q7Zx",     "addr-k3jm.example", "uuid-secret-p9wr", "Second-w2Er",
    "10.123.45.67",     "pass-secret-z8Ty",  "direct-site-v2bn", "proxied-site-h4cd",
    "rule-domain-l1op", "host-name-t6yu",    "10.77.88.99",      "ns-domain-g5hj",
    "10.66.55.44",      "doh-r8ws",          "bypass-prog-m3Kl", "file-content-y3nm",
};
const std::string privateProfile = R"({"source":{"outbounds":[
  {"type":"vless","tag":"NodeTag-q7Zx","server":"addr-k3jm.example","server_port":443,"uuid":"uuid-secret-p9wr"},
  {"type":"shadowsocks","tag":"Second-w2Er","server":"10.123.45.67","server_port":8388,"method":"aes-128-gcm",
   "password":"pass-secret-z8Ty"}]},
 "selected":"NodeTag-q7Zx","direct":["direct-site-v2bn.example"],"proxied":["proxied-site-h4cd.example"],
 "routes":[{"kind":"domain","value":"rule-domain-l1op.example","action":"proxy"}],
 "hosts":[{"name":"host-name-t6yu.example","address":"10.77.88.99"}],
 "nameServers":[{"domain":"ns-domain-g5hj.example","server":"10.66.55.44"}],
 "remoteDns":"https://doh-r8ws.example/dns-query","bypass":["bypass-prog-m3Kl.exe"]})";

TEST(Journal, AFullRunTellsTheServicesLifeAndNothingOfTheUsersTraffic) {
    serviceFolder folder;
    std::filesystem::path profile = folder.root / "profile.json";
    std::filesystem::path ruleSet = folder.root / "set.srs";
    const std::string ruleSetBytes = std::string("SRS\x01", 4) + "file-content-y3nm";
    std::string digest;
    ASSERT_FALSE(sets::digestText(ruleSetBytes, digest));
    {
        std::ofstream(profile) << privateProfile;
        std::ofstream(ruleSet, std::ios::binary) << ruleSetBytes;
    }
    // The core shows its whole configuration as an output line: the private texts are
    // then among the core's lines too, which never become events.
    coretest::Switch showConfig("STANDIN_SHOW_CONFIG", "1");
    notifySocket manager(true, folder.root);
    auto service = manager.start(folder);
    ASSERT_EQ(manager.next(), "READY=1\nSTATUS=core stopped");
    const std::filesystem::path desktop = folder.root / "Vesk";
    const std::filesystem::path stranger = folder.root / "other" / "Vesk";

    // Root is served whatever it runs: the stranger is an ordinary user.
    std::filesystem::create_directories(stranger.parent_path());
    std::filesystem::copy_file(VESK_CTL_PROGRAM, stranger);
    openToEveryone(folder.root);
    std::string refused = runClient(stranger, service->endpoint, {"hello"}, asOrdinaryUser());
    EXPECT_NE(refused.find("untrusted"), std::string::npos) << refused;

    auto connected = startClient(desktop, service->endpoint, {"connect", profile.string()});
    std::string shown;
    char buffer[4096];
    auto complete = [&] {
        std::size_t secret = shown.find("secret: ");
        return shown.find("state: running") != std::string::npos && secret != std::string::npos &&
               shown.find('\n', secret) != std::string::npos && shown.find("uuid-secret-p9wr") != std::string::npos;
    };
    while (!complete()) {
        std::size_t got = core::readOutput(*connected, buffer, sizeof buffer);
        ASSERT_GT(got, 0u) << shown;
        shown.append(buffer, got);
    }
    std::string secret = shown.substr(shown.find("secret: ") + 8, 32);
    EXPECT_EQ(manager.next(), "STATUS=core starting");
    EXPECT_EQ(manager.next(), "STATUS=core running");

    std::string status = runClient(desktop, service->endpoint, {"status"});
    EXPECT_NE(status.find("busy"), std::string::npos) << status;
    std::string uploaded = runClient(desktop, service->endpoint, {"put-rule-set", "geosite-privacy", ruleSet.string()});
    EXPECT_EQ(runClient(desktop, service->endpoint, {"rule-sets"}).find("geosite-privacy"), 0u) << uploaded;

    // The core never gets the notification socket, though it has the rest of the
    // service's environment.
    std::vector<std::string> children = childrenOf(core::processId(*service->process));
    ASSERT_EQ(children.size(), 1u) << "the core";
    std::string environment = fileText("/proc/" + children[0] + "/environ");
    EXPECT_NE(environment.find("STANDIN_SHOW_CONFIG=1"), std::string::npos);
    EXPECT_EQ(environment.find("NOTIFY_SOCKET"), std::string::npos);

    core::interruptProcess(*connected);  // the client disconnects
    core::waitProcess(*connected, 30s);
    EXPECT_EQ(manager.next(), "STATUS=core stopped");

    stopWithSigterm(*service);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    core::WaitResult end = core::waitProcess(*service->process, 30s);
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.code, 0u);
    std::string journal = service->output();

    std::vector<std::string> lines = linesOf(journal);
    const std::string home = folder.home.string();
    const std::vector<std::string> expected = {
        "<6>The Vesk service 1.0.71 started, serving the folder " + home + ".",
        // A root service started by the tests' process module lacks CAP_SYS_PTRACE (its
        // children never get it), so it cannot read another user's program.
        "<4>A client was turned away as untrusted: process #, program " +
            (runningAsRoot() ? std::string("(unreadable)") : stranger.string()) + ".",
        "<6>The core started for session #: process #, control port #.",
        "<6>The core (process #) answered its control API # ms after its start.",
        "<6>The rule set geosite-privacy was stored (SHA-256 " + digest + ").",
        "<6>The core (process #) ended: stopped, after running # s.",
        "<6>The Vesk service is stopping (signal SIGTERM).",
        "<6>The Vesk service stopped (signal SIGTERM) with exit code 0.",
    };
    ASSERT_EQ(lines.size(), expected.size()) << journal;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(matches(expected[i], lines[i])) << lines[i] << "\nwanted: " << expected[i];
    EXPECT_EQ(journal.back(), '\n');

    // Nothing of the traffic: not the profile, the settings, the uploaded file, the
    // control secret or a line of the core's output.
    std::vector<std::string> told = manager.received;
    told.push_back(journal);
    for (const std::string& text : told) {
        for (const std::string& privateText : privateTexts)
            EXPECT_EQ(text.find(privateText), std::string::npos) << privateText;
        EXPECT_EQ(text.find(secret), std::string::npos) << "the control secret";
        EXPECT_EQ(text.find("stand-in"), std::string::npos) << "a line of the core's output";
    }
}

}  // namespace
}  // namespace vesk::servicetest
