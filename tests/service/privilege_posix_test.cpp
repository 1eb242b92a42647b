// `vesk-service run` as root under the capability bounding set of its systemd unit
// (dist/linux/vesk-service.service), through setpriv: whom it admits, and what its
// children (the core and the rule-set check, here a probe) may do. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/core.h"
#include "running.h"
#include "service/server.h"
#include "sets/parses.h"
#include "spawned_posix.h"
#include "support.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t tracing = 1ull << 19;  // CAP_SYS_PTRACE

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The unit's CapabilityBoundingSet as setpriv's --bounding-set ("-all,+net_admin,..."),
// and whether it sets NoNewPrivileges.
struct unitSettings {
    std::string bounding = "-all";
    bool noNewPrivileges = false;
};

unitSettings readUnit() {
    std::ifstream in(VESK_UNIT_FILE);
    if (!in) throw std::runtime_error("cannot read " + std::string(VESK_UNIT_FILE));
    unitSettings unit;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("NoNewPrivileges=", 0) == 0) unit.noNewPrivileges = line == "NoNewPrivileges=yes";
        if (line.rfind("CapabilityBoundingSet=", 0) != 0) continue;
        std::istringstream names(line.substr(line.find('=') + 1));
        for (std::string name; names >> name;) {
            if (name.rfind("CAP_", 0) == 0) name = name.substr(4);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            unit.bounding += ",+" + name;
        }
    }
    return unit;
}

// The words that run the service as root under the unit's bounding set, less the
// capabilities in `without` (",-sys_ptrace").
std::vector<std::string> underTheUnit(const std::string& without = "") {
    unitSettings unit = readUnit();
    std::vector<std::string> words{systemProgram("setpriv"), "--bounding-set=" + unit.bounding + without};
    if (unit.noNewPrivileges) words.push_back("--no-new-privs");
    return words;
}

// The service program of `folder` in `run` mode, started with `wrapper` before it.
struct runService {
    runService(const serviceFolder& folder, const std::vector<std::string>& wrapper,
               const std::vector<std::string>& environment = {}, const std::string& command = "run")
        : endpoint(endpointOf(folder.home)),
          process(wrapper + std::vector<std::string>{folder.program, command}, folder.root / "service.log",
                  environment) {
        connectTo(endpoint, process);
    }
    ~runService() { process.stop(); }
    std::string endpoint;
    spawned process;
};

std::shared_ptr<core::Process> start(const std::vector<std::string>& words) {
    core::ProcessOptions options;
    options.program = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.output = core::Output::pipe;
    core::Started started = core::startProcess(options);
    if (!started.process) throw std::runtime_error(started.error.text);
    return started.process;
}

// Runs a client to its end and gives what it wrote.
std::string run(const std::vector<std::string>& words) {
    auto client = start(words);
    std::string all;
    char buffer[4096];
    for (std::size_t got; (got = core::readOutput(*client, buffer, sizeof buffer)) > 0;) all.append(buffer, got);
    core::waitProcess(*client);
    return all;
}

const std::string admitted = "vesk-service 1.0.71\n";

// veskctl's words for a refusal, or the reply line itself from the other client.
bool refused(const std::string& output) {
    return output.find("(untrusted)") != std::string::npos || output.find(untrustedReply) != std::string::npos;
}

// The capability sets and no_new_privs of a process, from /proc/PID/status.
struct capabilities {
    std::map<std::string, std::uint64_t> sets;  // "CapBnd" -> mask, ...
    int noNewPrivs = -1;
};

capabilities capabilitiesOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    capabilities c;
    for (std::string line; std::getline(in, line);) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        if (key.rfind("Cap", 0) == 0) c.sets[key] = std::stoull(value, nullptr, 16);
        if (key == "NoNewPrivs") c.noNewPrivs = std::stoi(value);
    }
    return c;
}

std::string hex(std::uint64_t mask) {
    std::ostringstream out;
    out << "0x" << std::hex << mask;
    return out.str();
}

std::string describe(const capabilities& c) {
    std::string text;
    for (const auto& [key, mask] : c.sets) text += key + " " + hex(mask) + "  ";
    return text + "NoNewPrivs " + std::to_string(c.noNewPrivs);
}

// A service folder laid out as installed: the client "Vesk" in the folder above.
struct installed {
    installed() {
        fs::copy_file(VESK_CTL_PROGRAM, vesk);
        // Another program, one that asks nothing of the server: the attack below runs it
        // from a user namespace, where veskctl would not see the service as root.
        fs::copy_file(VESK_SOCKET_CLIENT, other);
        std::ofstream(profile) << "{\"source\":" << oneNode << "}";
        // A file the stand-in's check takes: "SRS", version 1, then anything.
        std::ofstream(ruleSet, std::ios::binary) << "SRS\x01rules";
        openToEveryone(folder.root);
    }
    std::vector<std::string> client(const fs::path& program, const std::vector<std::string>& request) const {
        return std::vector<std::string>{program.string(), "--endpoint", endpointOf(folder.home)} + request;
    }
    serviceFolder folder;
    fs::path vesk = folder.root / "Vesk";
    fs::path other = folder.root / "other";
    fs::path profile = folder.root / "profile.json";
    fs::path ruleSet = folder.root / "demo.srs";
};

TEST(Privilege, TheUnitsCapabilitiesAdmitAnOrdinaryUsersClientAndRoot) {
    if (!runningAsRoot())
        GTEST_SKIP() << "the service runs as root under the unit's bounding set: run the tests as root";
    installed i;
    const std::vector<std::string> hello{"hello"};
    const std::vector<std::string> user = asOrdinaryUser();
    const std::string noNamespaces = userNamespacesRefused();
    struct row {
        std::string what;
        std::vector<std::string> wrapper;
        bool ordinaryAdmitted;
    };
    const row rows[] = {
        {"the unit's bounding set", underTheUnit(), true},
        // What CAP_SYS_PTRACE is kept for: /proc/PID/exe of another user's process.
        {"the unit's bounding set without CAP_SYS_PTRACE", underTheUnit(",-sys_ptrace"), false},
        // systemd gives the service a mount namespace of its own (ProtectSystem=,
        // PrivateTmp=, ...); the desktop's client is in the system's.
        {"the unit's bounding set in a mount namespace of the service's own",
         std::vector<std::string>{systemProgram("unshare"), "-m", "--propagation", "slave"} + underTheUnit(), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        runService service(i.folder, r.wrapper);
        std::string ordinary = run(user + i.client(i.vesk, hello));
        if (r.ordinaryAdmitted)
            EXPECT_EQ(ordinary, admitted);
        else
            EXPECT_TRUE(refused(ordinary)) << ordinary;
        EXPECT_TRUE(refused(run(user + i.client(i.other, hello))));
        // Root is an administrator, whatever it runs, and even when its capabilities
        // are more than the service's.
        std::string root = run(i.client(i.other, hello));
        EXPECT_TRUE(helloLine(root)) << root;
        // A program bind-mounted over the client's path in a user's own namespaces
        // reads as the client's path.
        if (!noNamespaces.empty()) {
            std::cout << "user namespaces not allowed here (" << noNamespaces << "): the bind-mount case is skipped\n";
        } else {
            std::string sh = systemProgram("sh"), mount = systemProgram("mount");
            std::string attack = run(user +
                                     std::vector<std::string>{systemProgram("unshare"), "-Urm", sh, "-c",
                                                              R"("$0" --bind "$1" "$2" && shift && exec "$@")", mount,
                                                              i.other.string()} +
                                     i.client(i.vesk, hello));
            EXPECT_TRUE(refused(attack)) << attack;
            // A program that points its executable at the client's file from a user
            // namespace of its own, with the system's mounts.
            std::string forged = run(user + std::vector<std::string>{VESK_FORGED_CLIENT, "--as", i.vesk.string(),
                                                                     "--endpoint", endpointOf(i.folder.home)});
            EXPECT_TRUE(refused(forged)) << forged;
        }
        EXPECT_EQ(service.process.stop(), 0) << service.process.output();
    }
}

// The probe's report for `command` ("run" or "check") in `reports`, waiting up to
// `limit` for it: "key value" lines ("CapEff:" is read as "CapEff"); empty when none came.
std::map<std::string, std::string> reportOf(const fs::path& reports, const std::string& command,
                                            std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(reports / command) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::map<std::string, std::string> report;
    std::ifstream in(reports / command);
    for (std::string line; std::getline(in, line);) {
        std::size_t space = line.find_first_of(" \t");
        if (space == std::string::npos) continue;
        std::string key = line.substr(0, space);
        std::size_t first = line.find_first_not_of(" \t", space), last = line.find_last_not_of(" \t");
        std::string value = first == std::string::npos ? "" : line.substr(first, last + 1 - first);
        if (!key.empty() && key.back() == ':') key.pop_back();
        report[key] = value;
    }
    return report;
}

std::string errnoText(int code) { return std::to_string(code); }

// True once the process `pid` has ended (gone, or a zombie no one has reaped yet),
// waiting up to `limit`.
bool ends(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool alive = false;
        while (std::getline(status, line))
            if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
        if (!alive) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// What a child of the service may do: the core and the rule-set check are the probe,
// which reports its user, groups, capabilities and what it could touch. The check
// runs as an account of its own, with no capabilities and under the memory limit,
// cannot reach a process of the core's account, and leaves nothing running behind.
TEST(Privilege, TheChildrenRunAsTheirAccountsTheCoreWithTheNetworkCapabilitiesAlone) {
    if (!runningAsRoot())
        GTEST_SKIP() << "the service runs as root under the unit's bounding set: run the tests as root";
    const std::uint64_t network = core::networkCapabilities;
    const std::string account(service::coreAccount);
    enum class expect {
        account,   // the core's account, the network capabilities, nothing of root's; the check's, none
        refused,   // no child starts; the error says why
        ownRoot,   // debug mode: the service's own user, without CAP_SYS_PTRACE
        ordinary,  // a service that is not root: its own user
    };
    struct row {
        std::string what;
        std::string command;
        std::vector<std::string> wrapper;
        bool accountPresent;
        expect shape;
        std::string refusal = {};
    };
    const std::string id = std::to_string(nobody);
    const row rows[] = {
        // The unit grants what the change of user takes (CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_KILL).
        {"the unit", "run", underTheUnit(), true, expect::account},
        {"root with every capability", "run", {}, true, expect::account},
        {"root with CAP_NET_ADMIN and CAP_SYS_PTRACE inheritable and ambient",
         "run",
         {systemProgram("setpriv"), "--inh-caps=+net_admin,+sys_ptrace", "--ambient-caps=+net_admin,+sys_ptrace"},
         true,
         expect::account},
        {"root without the account", "run", {}, false, expect::refused, "the account " + account + " does not exist"},
        {"the unit without CAP_SETUID", "run", underTheUnit(",-setuid"), true, expect::refused,
         "cannot run it as " + account + ": " + std::generic_category().message(EPERM)},
        {"the unit without CAP_KILL", "run", underTheUnit(",-kill"), true, expect::refused,
         "cannot run it as " + account + ": without CAP_KILL it could not be stopped"},
        {"debug mode as root under the unit", "debug", underTheUnit(), true, expect::ownRoot},
        {"an ordinary user without the account",
         "run",
         {systemProgram("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups"},
         false,
         expect::ordinary},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        installed i;
        fs::copy_file(VESK_CHILD_PROBE, i.folder.home / std::string(core::coreFileName),
                      fs::copy_options::overwrite_existing);
        fs::create_directories(i.folder.home / "rules" / "sets");
        const fs::path reports = i.folder.root / "reports";
        fs::create_directories(reports);
        fs::permissions(reports, fs::perms::all);
        accountView view = withAccounts(i.folder.root / "account", serviceAccounts(), r.accountPresent);
        openToEveryone(i.folder.root);
        // A process of the core's account, for the check to try to reach.
        std::shared_ptr<core::Process> peer;
        std::vector<std::string> environment{"VESK_PROBE_REPORTS=" + reports.string(),
                                             "VESK_PROBE_TARGET=" + i.folder.program};
        if (r.shape == expect::account) {
            const std::string coreId = std::to_string(view.ids.at(0));
            peer = start({systemProgram("setpriv"), "--reuid=" + coreId, "--regid=" + coreId, "--clear-groups",
                          systemProgram("sleep"), "60"});
            environment.push_back("VESK_PROBE_PEER=" + std::to_string(core::processId(*peer)));
        }
        if (r.shape == expect::ordinary) {
            // Its socket, lock file and rule sets go in the service folder.
            for (const fs::path& p : {i.folder.home, i.folder.home / "rules", i.folder.home / "rules" / "sets"})
                ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
        }
        runService service(i.folder, view.wrapper + r.wrapper, environment, r.command);
        capabilities own = capabilitiesOf(service.process.pid);

        // veskctl talks only to a service of root's or of its own user.
        const std::vector<std::string> sameUser = r.shape == expect::ordinary ? asOrdinaryUser()
                                                                              : std::vector<std::string>{};
        std::string connected = run(sameUser + i.client(i.vesk, {"connect", i.profile.string()}));
        std::string uploaded = run(sameUser + i.client(i.vesk, {"put-rule-set", "geosite-demo", i.ruleSet.string()}));

        if (r.shape == expect::refused) {
            EXPECT_NE(connected.find(r.refusal), std::string::npos) << connected;
            EXPECT_TRUE(reportOf(reports, "run", 0ms).empty()) << "the core started";
            EXPECT_TRUE(reportOf(reports, "check", 0ms).empty()) << "the check started";
            EXPECT_EQ(service.process.stop(), 0);
            // The event of the failed start says why.
            EXPECT_NE(service.process.output().find(r.refusal), std::string::npos) << service.process.output();
            continue;
        }
        for (const std::string command : {"run", "check"}) {
            SCOPED_TRACE(command);
            std::map<std::string, std::string> report = reportOf(reports, command, 20s);
            ASSERT_FALSE(report.empty()) << "connect: " << connected << "\nupload: " << uploaded
                                         << "\nservice: " << service.process.output();
            std::cout << r.what << ": the service " << describe(own) << "\n    " << command << ":";
            for (const auto& [key, value] : report) std::cout << " " << key << "=" << value;
            std::cout << "\n";
            EXPECT_EQ(report["parent"], std::to_string(service.process.pid));
            EXPECT_EQ(report["parent-death-signal"], std::to_string(SIGKILL)) << "it would outlive the service";
            auto mask = [&](const char* key) { return std::stoull(report[key], nullptr, 16); };
            for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapAmb"}) EXPECT_EQ(mask(set) & tracing, 0u) << set;
            const bool check = command == "check";
            const pid_t leftover = check ? static_cast<pid_t>(std::stol(report["leftover"])) : 0;
            if (check) {
                EXPECT_EQ(report["address-space"], std::to_string(sets::checkMemoryLimit));
                EXPECT_GT(leftover, 0);
            }
            switch (r.shape) {
                case expect::account: {
                    const std::uint32_t own = view.ids.at(check ? 1 : 0);
                    const std::string uid = std::to_string(own), gid = uid;
                    EXPECT_EQ(report["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
                    EXPECT_EQ(report["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
                    EXPECT_EQ(report["Groups"], gid);
                    for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapAmb", "CapBnd"})
                        EXPECT_EQ(mask(set), check ? 0u : network) << set;
                    EXPECT_EQ(report["NoNewPrivs"], "1");
                    // SECBIT_NOROOT, SECBIT_NO_SETUID_FIXUP and KEEP_CAPS, each locked.
                    EXPECT_EQ(report["securebits"], "47");
                    EXPECT_EQ(report["signal"], errnoText(EPERM)) << "it may signal the service";
                    EXPECT_EQ(report["create-in-folder"], errnoText(EACCES));
                    EXPECT_EQ(report["create-in-sets"], errnoText(EACCES));
                    EXPECT_EQ(report["write-target"], errnoText(EACCES)) << "it may write the service's program";
                    EXPECT_EQ(report["chmod-target"], errnoText(EPERM)) << "it may change the program's mode";
                    EXPECT_EQ(report["write-core-pattern"], errnoText(EACCES));
                    if (check) {
                        EXPECT_EQ(report["peer-memory"], errnoText(EACCES)) << "it may read the core's memory";
                        EXPECT_EQ(report["peer-read"], errnoText(EPERM)) << "it may read the core's memory";
                        EXPECT_EQ(report["peer-signal"], errnoText(EPERM)) << "it may signal the core";
                        // Ended with the check, though it left the check's group and session.
                        EXPECT_TRUE(ends(leftover, 5s)) << "a process of the check outlived it";
                    }
                    break;
                }
                case expect::ownRoot:
                    EXPECT_EQ(report["Uid"], "0\t0\t0\t0");
                    EXPECT_EQ(mask("CapPrm"), own.sets["CapPrm"] & ~tracing);
                    EXPECT_EQ(report["NoNewPrivs"], "1") << "the bounding set keeps CAP_SYS_PTRACE";
                    break;
                case expect::ordinary:
                    EXPECT_EQ(report["Uid"], id + "\t" + id + "\t" + id + "\t" + id);
                    EXPECT_EQ(mask("CapPrm"), 0u);
                    break;
                case expect::refused: break;
            }
            // Without an account of its own nothing sweeps the check's user: the leftover
            // goes by hand.
            if (check && r.shape != expect::account) ::kill(leftover, SIGKILL);
        }
        EXPECT_EQ(service.process.stop(), 0) << service.process.output();
    }
}

}  // namespace
}  // namespace vesk::servicetest
