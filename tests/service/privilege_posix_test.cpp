// `vesk-service run` as root under the capability bounding set of its systemd unit
// (dist/linux/vesk-service.service), through setpriv: whom it admits, and what its
// children (the core and the rule-set check, here the stand-in) may do. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "running.h"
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
               const std::vector<std::string>& environment = {})
        : endpoint(endpointOf(folder.home)),
          process(wrapper + std::vector<std::string>{folder.program, "run"}, folder.root / "service.log", environment) {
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
    return output.find("(untrusted)") != std::string::npos ||
           output.find("{\"error\":\"untrusted\",\"ok\":false}") != std::string::npos;
}
const std::string admittedReply = "{\"ok\":true,\"version\":\"1.0.71\"}\n";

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

// What a file under /proc/PID holds; empty when the process ended while it was read
// (the read fails with ESRCH).
std::string procFile(const fs::path& path) {
    std::ifstream in(path);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The child of `parent` whose first argument is `command` ("run" or "check"),
// waiting up to 20 s for it; 0 when none came.
pid_t childRunning(pid_t parent, const std::string& command) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            std::string stat = procFile(entry.path() / "stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream after(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            after >> state >> ppid;
            if (ppid != parent) continue;
            std::string words = procFile(entry.path() / "cmdline");
            std::size_t first = words.find('\0');
            if (first != std::string::npos && words.compare(first + 1, command.size() + 1, command + '\0') == 0)
                return static_cast<pid_t>(std::stol(name));
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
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
        EXPECT_EQ(run(i.client(i.other, hello)), admittedReply);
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

TEST(Privilege, TheChildrenGetNoTracingCapability) {
    if (!runningAsRoot())
        GTEST_SKIP() << "the service runs as root under the unit's bounding set: run the tests as root";
    const std::uint64_t network = (1ull << 10) | (1ull << 12) | (1ull << 13);  // NET_BIND_SERVICE, NET_ADMIN, NET_RAW
    const std::string id = std::to_string(nobody);
    // What a child must hold, from the service's own sets.
    enum class expect {
        keptBounding,     // no CAP_SETPCAP: the bounding set keeps it; the child is under no_new_privs
        droppedBounding,  // CAP_SETPCAP: gone from the bounding set too
        unprivileged,     // nothing to drop; the children start all the same
    };
    struct row {
        std::string what;
        std::vector<std::string> wrapper;
        expect shape;
        bool asNobody = false;
    };
    const row rows[] = {
        {"the unit", underTheUnit(), expect::keptBounding},
        {"the unit's bounding set without NoNewPrivileges",
         {systemProgram("setpriv"), "--bounding-set=" + readUnit().bounding},
         expect::keptBounding},
        {"root with every capability", {}, expect::droppedBounding},
        {"root with CAP_NET_ADMIN and CAP_SYS_PTRACE inheritable and ambient",
         {systemProgram("setpriv"), "--inh-caps=+net_admin,+sys_ptrace", "--ambient-caps=+net_admin,+sys_ptrace"},
         expect::droppedBounding},
        {"an ordinary user",
         {systemProgram("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups"},
         expect::unprivileged,
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        installed i;
        if (r.asNobody) {
            // Its socket, lock file and rule sets go in the service folder.
            for (const fs::path& p : {fs::path(i.folder.home), fs::path(i.folder.home / "rules")}) {
                fs::create_directories(p);
                ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
            }
        }
        // The check never ends, so that it can be looked at; the test ends it.
        runService service(i.folder, r.wrapper, {"STANDIN_CHECK_HANG=1"});
        capabilities own = capabilitiesOf(service.process.pid);
        if (r.shape != expect::unprivileged) {
            ASSERT_NE(own.sets["CapPrm"] & tracing, 0u) << "the service itself holds it: " << describe(own);
            ASSERT_EQ(own.sets["CapPrm"] & network, network) << describe(own);
        }

        // The client, run by root; it keeps the core running while it lives.
        // veskctl talks only to a service of root's or of its own user.
        const std::vector<std::string> sameUser = r.asNobody ? asOrdinaryUser() : std::vector<std::string>{};
        auto connected = start(sameUser + i.client(i.vesk, {"connect", i.profile.string()}));
        pid_t core = childRunning(service.process.pid, "run");
        ASSERT_NE(core, 0) << service.process.output();
        auto upload = start(sameUser + i.client(i.vesk, {"put-rule-set", "geosite-demo", i.ruleSet.string()}));
        pid_t check = childRunning(service.process.pid, "check");
        ASSERT_NE(check, 0) << service.process.output();

        for (auto [name, pid] : {std::pair<std::string, pid_t>{"the core", core}, {"the rule-set check", check}}) {
            SCOPED_TRACE(name);
            capabilities child = capabilitiesOf(pid);
            std::cout << r.what << ": the service " << describe(own) << "\n    " << name << " " << describe(child)
                      << "\n";
            for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapAmb"})
                EXPECT_EQ(child.sets[set] & tracing, 0u) << set << " " << describe(child);
            switch (r.shape) {
                case expect::keptBounding:
                    EXPECT_EQ(child.sets["CapBnd"], own.sets["CapBnd"]);
                    EXPECT_EQ(child.sets["CapPrm"], own.sets["CapPrm"] & ~tracing);
                    EXPECT_EQ(child.sets["CapEff"], own.sets["CapPrm"] & ~tracing);
                    EXPECT_EQ(child.noNewPrivs, 1) << "the exec must not give it back from the bounding set";
                    break;
                case expect::droppedBounding:
                    EXPECT_EQ(child.sets["CapBnd"], own.sets["CapBnd"] & ~tracing);
                    EXPECT_EQ(child.sets["CapPrm"], own.sets["CapBnd"] & ~tracing);
                    EXPECT_EQ(child.sets["CapEff"], own.sets["CapBnd"] & ~tracing);
                    EXPECT_EQ(child.noNewPrivs, own.noNewPrivs) << "nothing more is needed";
                    break;
                case expect::unprivileged:
                    EXPECT_EQ(child.sets["CapBnd"], own.sets["CapBnd"]);
                    EXPECT_EQ(child.sets["CapPrm"], 0u);
                    EXPECT_EQ(child.noNewPrivs, 0) << "a core with file capabilities must keep working";
                    break;
            }
            EXPECT_EQ(child.sets["CapInh"], own.sets["CapInh"] & ~tracing);
            EXPECT_EQ(child.sets["CapAmb"], own.sets["CapAmb"] & ~tracing);
        }
        ::kill(check, SIGKILL);
        core::waitProcess(*upload);
        core::terminateProcess(*connected);
        core::waitProcess(*connected);
        EXPECT_EQ(service.process.stop(), 0) << service.process.output();
    }
}

}  // namespace
}  // namespace vesk::servicetest
