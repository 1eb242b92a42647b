// The service's events end to end under Wine's service manager. Wine keeps no event
// log: its ReportEventW writes each insertion string of an
// event on Wine's "eventlog" debug channel, as an err: line for an error, warn: for a
// warning and trace: for information. The Wine runner boots each prefix with that
// channel on and the standard error of Wine's background processes (the service
// manager and the services it starts) appended to services.log in the prefix: the
// service's reports are read there. Ids and full texts do not show on the channel;
// the events tests check the message table in the program itself, and that debug
// mode writes none.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "json/read.h"
#include "services_windows.h"
#include "version.h"

namespace vesk::servicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t sourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskService";

// One insertion string as Wine's eventlog channel shows it.
struct shown {
    std::string level;  // "err", "warn" or "trace"
    std::string text;
};

// Wine's quoted form of a wide string, from the opening quote on, back to UTF-8 (the
// tests' strings are ASCII; anything else is kept as its escape).
std::string unquote(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i < quoted.size() && quoted[i] != '"'; ++i) {
        if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
            out += quoted[i];
            continue;
        }
        char next = quoted[++i];
        switch (next) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\':
            case '"': out += next; break;
            default: out += '\\' + std::string(1, next); break;
        }
    }
    return out;
}

// The prefix's services.log from the moment this is made.
struct serviceLog {
    std::string path;
    std::size_t start = 0;
    serviceLog() {
        const char* prefix = std::getenv("WINEPREFIX");
        path = std::string(prefix != nullptr ? prefix : "") + "/services.log";
        start = all().size();
    }
    std::string all() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string added() const { return all().substr(start); }
    // The insertion strings reported since, in order.
    std::vector<shown> reports() const {
        std::vector<shown> out;
        std::string text = added();
        const std::string_view mark = ":eventlog:ReportEventW L\"";
        std::size_t at = 0;
        while ((at = text.find(mark, at)) != std::string::npos) {
            std::size_t lineStart = text.rfind('\n', at);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            std::size_t levelStart = text.find(':', lineStart) + 1;
            std::size_t lineEnd = text.find('\n', at);
            std::string_view line(text.data() + at + mark.size() - 1,
                                  (lineEnd == std::string::npos ? text.size() : lineEnd) - (at + mark.size() - 1));
            out.push_back({text.substr(levelStart, at - levelStart), unquote(line)});
            at += mark.size();
        }
        return out;
    }
};

// Whether `text` is `pattern`, where '#' stands for a number (digits, maybe with a
// decimal point between them).
bool matches(std::string_view pattern, std::string_view text) {
    std::size_t at = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (at >= text.size() || text[at] != p) return false;
            ++at;
            continue;
        }
        auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
        std::size_t from = at;
        while (digit(at) || (at < text.size() && text[at] == '.' && digit(at + 1))) ++at;
        if (at == from) return false;
    }
    return at == text.size();
}

std::string describe(const std::vector<shown>& reports) {
    std::string out;
    for (const shown& s : reports) out += s.level + " " + s.text + "\n";
    return out;
}

void setAnyClient(bool on) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vesk", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    DWORD one = 1;
    if (on) {
        RegSetValueExW(key, L"AllowAnyClient", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    } else {
        RegDeleteValueW(key, L"AllowAnyClient");
    }
    RegCloseKey(key);
}

// The event source's value `name` as text and its type; false when the key or value is missing.
bool sourceValue(const wchar_t* name, std::wstring& text, DWORD& type, DWORD& number) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    BYTE data[4096] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    bool found = RegQueryValueExW(key, name, nullptr, &type, data, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    text = reinterpret_cast<const wchar_t*>(data);
    std::memcpy(&number, data, sizeof number);
    return found;
}

// No registration of the service, no switch and no event source but the test's own
// while the test runs.
struct cleanMachine {
    cleanMachine() { clean(); }
    ~cleanMachine() { clean(); }
    cleanMachine(const cleanMachine&) = delete;
    cleanMachine& operator=(const cleanMachine&) = delete;
    static void clean() {
        removeService();
        setAnyClient(false);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey);
    }
};

// What only the user's traffic holds: the profile's nodes, addresses and secrets, the
// settings' sites, rules, hosts and name servers, and an uploaded file.
// clang-format off
const std::vector<std::string> privateTexts = {
    "NodeTag-q7Zx", "addr-k3jm.example", "uuid-secret-p9wr", "Second-w2Er", "10.123.45.67", "pass-secret-z8Ty",
    "direct-site-v2bn", "proxied-site-h4cd", "rule-domain-l1op", "host-name-t6yu", "10.77.88.99", "ns-domain-g5hj",
    "10.66.55.44", "doh-r8ws", "bypass-prog-m3Kl", "file-content-y3nm", "U1JTAWZpbGUtY29udGVudC15M25t",
};
// clang-format on
const std::string connectRequest =
    R"({"op":"connect","source":{"outbounds":[)"
    R"({"type":"vless","tag":"NodeTag-q7Zx","server":"addr-k3jm.example","server_port":443,"uuid":"uuid-secret-p9wr"},)"
    R"({"type":"shadowsocks","tag":"Second-w2Er","server":"10.123.45.67","server_port":8388,"method":"aes-128-gcm",)"
    R"("password":"pass-secret-z8Ty"}]},"selected":"NodeTag-q7Zx","direct":["direct-site-v2bn.example"],)"
    R"("proxied":["proxied-site-h4cd.example"],"routes":[{"kind":"domain","value":"rule-domain-l1op.example",)"
    R"("action":"proxy"}],"hosts":[{"name":"host-name-t6yu.example","address":"10.77.88.99"}],)"
    R"("nameServers":[{"domain":"ns-domain-g5hj.example","server":"10.66.55.44"}],)"
    R"("remoteDns":"https://doh-r8ws.example/dns-query","bypass":["bypass-prog-m3Kl.exe"]})";
// "SRS", version 1, then "file-content-y3nm", with its SHA-256.
const std::string ruleSetDigest = "f305e22e0728154c911af1e0e787e61ce579c2232f73b9d526309a506e26ecbf";
const std::string putRequest = R"({"op":"putRuleSet","name":"geosite-privacy","data":"U1JTAWZpbGUtY29udGVudC15M25t",)"
                               R"("sha256":")" +
                               ruleSetDigest + "\"}";

// Connects the profile above, waits until the core runs, uploads the set above and
// disconnects, as the desktop client would; the control secret it was shown.
std::string fullRun(client::connection& c) {
    EXPECT_EQ(ask(c, connectRequest), R"({"ok":true})");
    std::string secret;
    EXPECT_TRUE(coretest::waitUntil(
        [&] {
            std::string line = ask(c, R"({"op":"status"})");
            json::Arena arena;
            json::Value reply;
            if (json::read(line, arena, reply) || json::stringAt(reply, "state") != "running") return false;
            secret = std::string(json::stringAt(reply, "secret"));
            return true;
        },
        30s));
    EXPECT_EQ(ask(c, putRequest), R"({"ok":true})");
    EXPECT_EQ(ask(c, R"({"op":"disconnect"})"), R"({"ok":true})");
    EXPECT_EQ(secret.size(), 32u);
    return secret;
}

void expectNothingPrivate(const std::string& written, const std::string& secret) {
    for (const std::string& text : privateTexts) EXPECT_EQ(written.find(text), std::string::npos) << text;
    EXPECT_EQ(written.find(secret), std::string::npos) << "the control secret";
    EXPECT_EQ(written.find("stand-in"), std::string::npos) << "a line of the core's output";
}

TEST(EventLog, TheServicesLifeUnderTheServiceManagerAndNothingPrivate) {
    cleanMachine clean;
    serviceFolder folder;
    ASSERT_EQ(createService(folder).code, 0u);
    setAnyClient(true);  // the test itself is the client
    serviceLog log;
    ASSERT_TRUE(fs::exists(log.path)) << log.path << ": the prefix's background processes were not booted by the "
                                      << "Wine runner; end them (wineserver -k) and run again";

    ran started = startService();
    ASSERT_EQ(started.code, 0u) << started.output;
    client::connection c = openPatiently(service::pipeName);
    std::string secret = fullRun(c);
    c = client::connection();
    ran stopped = tool("net.exe", {"stop", std::string(service::serviceName)});
    EXPECT_EQ(stopped.code, 0u) << stopped.output;
    ASSERT_TRUE(coretest::waitUntil([] { return statusNow().dwCurrentState == SERVICE_STOPPED; }, 30s));

    // The service, started as LocalSystem with no source registered, registered itself.
    std::wstring text;
    DWORD type = 0, number = 0;
    ASSERT_TRUE(sourceValue(L"EventMessageFile", text, type, number));
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_TRUE(fs::equivalent(fs::path(text), fs::path(folder.program))) << fs::path(text).string();
    ASSERT_TRUE(sourceValue(L"TypesSupported", text, type, number));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 7u);

    // Each event's fields, in the order the run told them.
    std::vector<shown> reports = log.reports();
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"trace", std::string(version)}, {"trace", "HOME"},              // service started
        {"trace", "#"}, {"trace", "#"}, {"trace", "#"},                   // core started: session, process, port
        {"trace", "#"}, {"trace", "#"},                                   // core running: process, ms
        {"trace", "geosite-privacy"}, {"trace", ruleSetDigest},           // rule set stored
        {"trace", "#"}, {"trace", "stopped"}, {"trace", "#"},             // core ended: process, end, seconds
        {"trace", "service control"},                                     // stopping
        {"trace", "service control"}, {"trace", "0"},                     // stopped
    };
    // clang-format on
    ASSERT_EQ(reports.size(), expected.size()) << describe(reports);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(describe(reports));
        EXPECT_EQ(reports[i].level, expected[i].first) << i;
        if (expected[i].second == "HOME") {
            EXPECT_TRUE(fs::equivalent(fs::path(reports[i].text), folder.home)) << reports[i].text;
        } else {
            EXPECT_TRUE(matches(expected[i].second, reports[i].text)) << i << ": " << reports[i].text;
        }
    }
    EXPECT_EQ(reports[2].text, "1") << "the first session";
    EXPECT_EQ(reports[3].text, reports[5].text) << "one core process";
    EXPECT_EQ(reports[3].text, reports[9].text);
    expectNothingPrivate(log.added(), secret);
}

TEST(EventLog, APipeNameHeldIsTheEndpointsFailureAndAnInstalledSourceIsKept) {
    cleanMachine clean;
    serviceFolder folder;
    ASSERT_EQ(createService(folder).code, 0u);
    // A source an installer registered: the service leaves it as it is.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring installed = L"C:\\Program Files\\Vesk\\service\\vesk-service.exe";
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(installed.c_str()),
                   static_cast<DWORD>((installed.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    serviceLog log;

    heldPipe held(service::pipeName);
    startService();  // it may see the service starting or already stopped
    // The endpoint may keep trying a while before it gives up.
    ASSERT_TRUE(coretest::waitUntil(
        [] {
            SERVICE_STATUS s = statusNow();
            return s.dwCurrentState == SERVICE_STOPPED && s.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED;
        },
        120s));
    EXPECT_EQ(statusNow().dwServiceSpecificExitCode, 1u);

    // Warnings that the endpoint is not free yet may come first; then the failure as
    // an error with its text, and the stop.
    std::vector<shown> reports = log.reports();
    SCOPED_TRACE(describe(reports));
    std::vector<shown> told;
    for (const shown& s : reports)
        if (s.level != "warn") told.push_back(s);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].level, "err");
    EXPECT_FALSE(told[0].text.empty());
    EXPECT_EQ(told[1].level, "trace");
    EXPECT_EQ(told[1].text, "the endpoint failed");
    EXPECT_EQ(told[2].text, "1");

    std::wstring text;
    DWORD type = 0, number = 0;
    ASSERT_TRUE(sourceValue(L"EventMessageFile", text, type, number));
    EXPECT_TRUE(text == installed) << "the installer's source is left alone";
    EXPECT_FALSE(sourceValue(L"TypesSupported", text, type, number));
}

}  // namespace
}  // namespace vesk::servicetest
