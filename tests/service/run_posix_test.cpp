// `vesk-service run` on POSIX: only root and the client program "Vesk" in the folder
// above the service folder are served, and SIGTERM stops the core and ends the
// service with 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "core/probe.h"
#include "descriptor_posix.h"
#include "running.h"
#include "spawned_posix.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;

const std::string untrusted = untrustedReply + "\n";

// The control client copied to `path`, asked to pass `requests` to the service.
struct clientRun {
    std::shared_ptr<core::Process> process;
    std::string output;
    std::uint32_t code = 0;
};

// `user`: words that run it as another user (empty: as the tests' own).
std::shared_ptr<core::Process> startClient(const std::filesystem::path& path, const std::string& endpoint,
                                           std::vector<std::string> arguments, std::string input = "",
                                           std::vector<std::string> user = {}) {
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(VESK_CTL_PROGRAM, path);
        openToEveryone(path.parent_path());
    }
    user.push_back(path.string());
    core::ProcessOptions options;
    options.program = user.front();
    options.arguments.assign(user.begin() + 1, user.end());
    options.arguments.insert(options.arguments.end(), {"--endpoint", endpoint});
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.input = std::move(input);
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) throw std::runtime_error(started.error.text);
    return started.process;
}

// Sends one request line with the client at `path`, run as an ordinary user, and
// gives its standard output.
std::string sendAs(const std::filesystem::path& path, const std::string& endpoint, const std::string& request) {
    auto client = startClient(path, endpoint, {"send"}, request, asOrdinaryUser());
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(*client, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    core::waitProcess(*client);
    return output;
}

TEST(Run, ServesOnlyTheClientInTheFolderAboveAndRoot) {
    serviceFolder folder;
    // Started by the test itself: the children of the process module lose
    // CAP_SYS_PTRACE, which a root service needs to read another user's /proc entries.
    spawned service({folder.program, "run"}, folder.root / "service.log");
    const std::string endpoint = endpointOf(folder.home);
    connectTo(endpoint, service);  // the socket is there
    const std::string request = "{\"op\":\"hello\"}\n";

    std::string admitted = sendAs(folder.root / "Vesk", endpoint, request);
    EXPECT_TRUE(helloLine(admitted)) << admitted;
    // The same program under another name, one folder too deep, in the service folder
    // itself, or named in another letter case, is turned away.
    for (const std::filesystem::path& other :
         {folder.root / "vesk", folder.root / "Vesk.exe", folder.root / "other" / "Vesk", folder.home / "Vesk"}) {
        // Some of these only look like the file system's "Vesk"; the reply ends with the
        // untrusted line whatever the client prints besides.
        std::string output = sendAs(other, endpoint, request);
        EXPECT_NE(output.find(untrusted), std::string::npos) << other << ": " << output;
        EXPECT_EQ(output.find("version"), std::string::npos) << other;
    }
    // The test program itself is no client of the service, but root is an
    // administrator: served as root, refused as anyone else (the reply comes unasked,
    // and then the end).
    client::connection c = connectTo(endpoint, service);
    if (runningAsRoot()) {
        std::string root = ask(c, "{\"op\":\"hello\"}") + "\n";
        EXPECT_TRUE(helloLine(root)) << root;
    } else {
        std::string line;
        EXPECT_FALSE(client::receiveLine(c, line));
        EXPECT_EQ(line + "\n", untrusted);
        EXPECT_EQ(client::receiveLine(c, line).text, "end of stream");
    }
    EXPECT_EQ(service.stop(), 0) << service.output();
}

TEST(Run, SigtermStopsTheRunningCoreAndEndsWithZero) {
    serviceFolder folder;
    runningService service(folder, "run");
    service.connect();
    std::filesystem::path profile = folder.root / "profile.json";
    {
        std::ofstream out(profile);
        out << "{\"source\":" << oneNode << "}";
    }
    auto client = startClient(folder.root / "Vesk", service.endpoint, {"connect", profile.string()});
    // The client shows the state, then port and secret; "state: running" once the core
    // answers. Its lines may come in several reads.
    std::string shown;
    char buffer[4096];
    auto complete = [&] {
        std::size_t secret = shown.find("secret: ");
        return shown.find("state: running") != std::string::npos && secret != std::string::npos &&
               shown.find('\n', secret) != std::string::npos;
    };
    while (!complete()) {
        std::size_t got = core::readOutput(*client, buffer, sizeof buffer);
        ASSERT_GT(got, 0u) << shown;
        shown.append(buffer, got);
    }
    std::size_t at = shown.find("port: ");
    ASSERT_NE(at, std::string::npos) << shown;
    int port = std::stoi(shown.substr(at + 6));
    std::size_t secretAt = shown.find("secret: ");
    ASSERT_NE(secretAt, std::string::npos) << shown;
    std::string secret = shown.substr(secretAt + 8, 32);
    ASSERT_EQ(core::probe(port, secret, 2s), 200);

    ::kill(static_cast<pid_t>(core::processId(*service.process)), SIGTERM);
    core::WaitResult end = core::waitProcess(*service.process, 30s);
    ASSERT_TRUE(end.done);
    EXPECT_TRUE(end.hasCode);
    EXPECT_EQ(end.code, 0u) << service.output();
    EXPECT_EQ(core::probe(port, secret, 1s), 0) << "the core was stopped first";
    EXPECT_FALSE(std::filesystem::exists(folder.home / "vesk.sock")) << "the socket goes at a clean stop";
    core::waitProcess(*client, 30s);
}

TEST(Run, AnEventWithStandardErrorGoneDoesNotEndTheService) {
    serviceFolder folder;
    // Its standard output and error: a pipe whose reader goes once the service listens,
    // as the journal's stream may.
    const std::filesystem::path stream = folder.root / "stream";
    ASSERT_EQ(::mkfifo(stream.c_str(), 0600), 0);
    vesk::descriptor reader(::open(stream.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0);
    spawned service({folder.program, "run"}, stream);
    const std::string endpoint = endpointOf(folder.home);
    connectTo(endpoint, service);
    reader.reset();
    // An untrusted client: the refusal is an event, written where no one reads.
    std::string output = sendAs(folder.root / "other" / "Vesk", endpoint, "{\"op\":\"hello\"}\n");
    EXPECT_NE(output.find(untrusted), std::string::npos) << output;
    ASSERT_TRUE(service.running()) << "ended by the broken pipe";
    std::string admitted = sendAs(folder.root / "Vesk", endpoint, "{\"op\":\"hello\"}\n");
    EXPECT_TRUE(helloLine(admitted)) << admitted;
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vesk::servicetest
