// The events seam: each event's number and text through a sink of the test's own, the
// journal's lines, the Windows event ids and the message table that must hold the
// same texts, and the untrusted client's rate limit.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "recording.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::events {
namespace {

using namespace std::chrono_literals;
using eventstest::recording;

// One event's expected number, severity, fields and finished text. The rows stand in the order of
// allIds and serve the sink, the journal and the Windows message table tests alike, so a new event
// needs its row here.
struct row {
    id which;
    int number;  // the id's number: administrators' filters rely on it
    severity level;
    std::vector<std::string> fields;
    std::string text;
};

// Every event, at the severity its reporters give it.
// clang-format off
const std::vector<row> rows = {
    {id::serviceStarted, 1, severity::information, {"1.0.71", "/opt/vesk/service"},
     "The Vesk service 1.0.71 started, serving the folder /opt/vesk/service."},
    {id::serviceStopping, 2, severity::information, {"signal SIGTERM"},
     "The Vesk service is stopping (signal SIGTERM)."},
    {id::serviceStopped, 3, severity::information, {"service control", "0"},
     "The Vesk service stopped (service control) with exit code 0."},
    {id::endpointFailed, 4, severity::error, {"the pipe name is held"},
     "The Vesk service cannot serve its endpoint: the pipe name is held"},
    {id::coreStarted, 5, severity::information, {"3", "4242", "51234"},
     "The core started for session 3: process 4242, control port 51234."},
    {id::coreStartFailed, 6, severity::error, {"cannot start sing-box: not found"},
     "The core could not be started: cannot start sing-box: not found"},
    {id::coreRunning, 7, severity::information, {"4242", "350"},
     "The core (process 4242) answered its control API 350 ms after its start."},
    {id::coreEnded, 8, severity::warning, {"4242", "exited 1", "12.5"},
     "The core (process 4242) ended: exited 1, after running 12.5 s."},
    {id::coreTerminated, 9, severity::warning, {"4242", "8"},
     "The core (process 4242) did not end within 8 s of its interrupt and was terminated."},
    {id::ruleSetStored, 10, severity::information, {"geosite-mine", "ab12"},
     "The rule set geosite-mine was stored (SHA-256 ab12)."},
    {id::ruleSetRefused, 11, severity::warning, {"geosite-mine", "it does not begin with SRS"},
     "The rule set geosite-mine was refused: it does not begin with SRS"},
    {id::clientUntrusted, 12, severity::warning, {"977", "/home/u/Vesk"},
     "A client was turned away as untrusted: process 977, program /home/u/Vesk."},
    {id::endpointRetry, 13, severity::warning, {"the pipe name is held", "30"},
     "The endpoint is not free yet (the pipe name is held); the service keeps trying for 30 s."},
};
// clang-format on

TEST(Events, EachEventReachesTheSinkWithItsNumberSeverityAndText) {
    std::vector<id> listed;
    for (const row& r : rows) listed.push_back(r.which);
    // Compared as a whole list, so an event added without a row, or a row out of order, fails
    // here.
    EXPECT_EQ(allIds(), listed) << "every event is in the table, in order";

    recording sink;
    for (const row& r : rows) report(r.which, r.level, r.fields);
    std::vector<event> seen = sink.all();
    ASSERT_EQ(seen.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].text);
        // The number is checked apart from the enumerator, so reordering the ids cannot quietly
        // renumber an event that filters name.
        EXPECT_EQ(static_cast<int>(seen[i].which), rows[i].number);
        EXPECT_EQ(seen[i].level, rows[i].level);
        EXPECT_EQ(seen[i].fields, rows[i].fields);
        EXPECT_EQ(text(seen[i]), rows[i].text);
    }
}

TEST(Events, FieldsAreInsertedAsTheyAre) {
    // A field that looks like an insertion mark stays as it is.
    EXPECT_EQ(text({id::coreStartFailed, severity::error, {"50%1 %2 done"}}),
              "The core could not be started: 50%1 %2 done");
    // A missing field leaves its place empty.
    EXPECT_EQ(text({id::serviceStopped, severity::information, {"signal SIGINT"}}),
              "The Vesk service stopped (signal SIGINT) with exit code .");
}

TEST(Events, WithoutASinkNothingIsDeliveredAndASinkCanBePutBack) {
    recording outer;
    {
        recording inner;
        // Goes to inner alone: a new sink replaces the one before instead of joining it, and
        // inner's end puts outer back.
        report(id::coreRunning, severity::information, {"1", "2"});
        EXPECT_EQ(inner.all().size(), 1u);
    }
    // setSink returns the sink it replaces, so none holds outer's sink while no sink is installed;
    // the report below is dropped, and handing none back lets the third report reach outer.
    sink none = setSink({});
    report(id::coreRunning, severity::information, {"1", "2"});
    setSink(std::move(none));
    report(id::coreRunning, severity::information, {"3", "4"});
    std::vector<event> seen = outer.all();
    ASSERT_EQ(seen.size(), 1u) << "the inner sink took the first, none the second";
    EXPECT_EQ(seen[0].fields, (std::vector<std::string>{"3", "4"}));
}

TEST(Journal, EachLineCarriesTheSeverityAsItsPriority) {
    for (const row& r : rows) {
        // Each event is written at all three severities, not only its usual one, so the prefix has
        // to follow the level given: coreStarted as an error begins with <3>, as a warning with
        // <4>.
        for (severity level : {severity::information, severity::warning, severity::error}) {
            std::string prefix = level == severity::error ? "<3>" : level == severity::warning ? "<4>" : "<6>";
            EXPECT_EQ(journalLine({r.which, level, r.fields}), prefix + r.text + "\n");
        }
    }
}

TEST(Journal, AFieldCannotEndTheLineNorForgeAnother) {
    // The path holds a line feed, a carriage return, a tab and a DEL. Each must come out as text
    // of the form \xHH, or the part after the line feed would be read as a journal entry of its
    // own with priority 3.
    std::string line = journalLine({id::clientUntrusted, severity::warning, {"977", "/tmp/a\n<3>forged\r\tx\x7f"}});
    EXPECT_EQ(line,
              "<4>A client was turned away as untrusted: process 977, program "
              "/tmp/a\\x0a<3>forged\\x0d\\x09x\\x7f.\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // A path that holds an escape's text as it stands cannot pass for one.
    EXPECT_EQ(journalLine({id::clientUntrusted, severity::warning, {"5", "/tmp/a\\x0a<3>forged\\"}}),
              "<4>A client was turned away as untrusted: process 5, program /tmp/a\\x5cx0a<3>forged\\x5c.\n");
}

// Whether every backslash in `line` starts a whole escape \xHH.
bool escapesWhole(const std::string& line) {
    // The length is tested first, so the digits are read only when four characters are left: a
    // line ending in \x5 fails there. The digits hold no backslash, so searching on from the next
    // character finds the next escape.
    for (std::size_t at = line.find('\\'); at != std::string::npos; at = line.find('\\', at + 1))
        if (at + 4 > line.size() || line[at + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(line[at + 2])) ||
            !std::isxdigit(static_cast<unsigned char>(line[at + 3])))
            return false;
    return true;
}

TEST(Journal, ALongLineIsCutToOnePipeWriteAtACharactersStart) {
    std::string path = "/";
    while (path.size() < 3 * maxJournalLine) path += "\xc3\xa9";  // é
    std::string line = journalLine({id::clientUntrusted, severity::warning, {"1", path}});
    ASSERT_LE(line.size(), maxJournalLine);
    EXPECT_GE(line.size(), maxJournalLine - 2);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.substr(line.size() - 3), "\xc3\xa9\n") << "no character is cut in two";
    // Nor an escape, wherever the cut falls in it.
    for (std::size_t lead = 0; lead < 4; ++lead) {
        SCOPED_TRACE(lead);
        // Each backslash grows into the four bytes \x5c, so 0 to 3 leading letters shift the
        // escapes against the limit and the cut meets each of the four positions in one.
        std::string escaped = journalLine({id::clientUntrusted,
                                           severity::warning,
                                           {"1", std::string(lead, 'a') + std::string(maxJournalLine, '\\')}});
        ASSERT_LE(escaped.size(), maxJournalLine);
        EXPECT_GE(escaped.size(), maxJournalLine - 4);
        EXPECT_EQ(escaped.find('\n'), escaped.size() - 1);
        EXPECT_TRUE(escapesWhole(escaped.substr(0, escaped.size() - 1))) << escaped.substr(escaped.size() - 8);
    }
}

TEST(WindowsEvents, IdsCarryTheMessageCompilersSeverityBits) {
    // The severity sits in the top two bits as 1, 2 or 3, and the event's number below: a warning
    // for event 8 is 2 << 30 | 8, or 0x80000008. One event thus has a different id at each
    // severity.
    EXPECT_EQ(windowsEventId(id::serviceStarted, severity::information), 0x40000001u);
    EXPECT_EQ(windowsEventId(id::coreEnded, severity::information), 0x40000008u);
    EXPECT_EQ(windowsEventId(id::coreEnded, severity::warning), 0x80000008u);
    EXPECT_EQ(windowsEventId(id::endpointFailed, severity::error), 0xC0000004u);
    EXPECT_EQ(windowsEventId(id::endpointRetry, severity::warning), 0x8000000Du);
}

// events.mc read as the message compiler reads it: its messages by their full id.
std::map<std::uint32_t, std::string> messageTable(const std::string& path) {
    // Binary keeps the line ends as they are in the file on every platform; a carriage return
    // before the line feed is taken off below.
    std::ifstream in(path, std::ios::binary);
    std::map<std::uint32_t, std::string> messages;
    // The same codes windowsEventId puts in the top two bits, so the keys of both can be compared.
    // Another severity name makes at throw.
    std::map<std::string, std::uint32_t> severities{{"Informational", 1}, {"Warning", 2}, {"Error", 3}};
    std::string line;
    // Both keep their value from one message to the next until a header line sets them anew, so a
    // message without its own MessageId or Severity line takes the one before.
    std::uint32_t number = 0, code = 0;
    bool inText = false;
    std::string body;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inText) {
            // A line holding only a dot ends the message; until then every line is text, even one
            // that looks like a header.
            if (line == ".") {
                EXPECT_FALSE(messages.count(code << 30 | number)) << "message " << number << " twice";
                messages[code << 30 | number] = body;
                inText = false;
            } else {
                body += body.empty() ? line : "\n" + line;
            }
            continue;
        }
        if (line.starts_with("MessageId=")) number = static_cast<std::uint32_t>(std::stoul(line.substr(10)));
        if (line.starts_with("Severity=")) code = severities.at(line.substr(9));
        if (line.starts_with("Language=")) {
            inText = true;
            body.clear();
        }
    }
    return messages;
}

TEST(WindowsEvents, TheMessageTableHoldsEachEventsTextAtEverySeverity) {
    std::map<std::uint32_t, std::string> messages = messageTable(VESK_EVENTS_MC);
    // Three messages per event and no more, 39 for the 13 events, so a message left behind for a
    // removed event fails here.
    EXPECT_EQ(messages.size(), allIds().size() * 3);
    for (id which : allIds()) {
        for (severity level : {severity::information, severity::warning, severity::error}) {
            std::uint32_t full = windowsEventId(which, level);
            SCOPED_TRACE(full);
            ASSERT_TRUE(messages.count(full));
            EXPECT_EQ(messages[full], messageTemplate(which));
        }
    }
}

#ifdef _WIN32
// The table compiled into vesk-service.exe, rendered as Event Viewer renders an event:
// the message of the event's id with its fields as insertion strings.
TEST(WindowsEvents, TheServiceProgramsMessageTableRendersEachEvent) {
    std::filesystem::path program(VESK_SERVICE_PROGRAM);
    HMODULE module = LoadLibraryExW(program.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const row& r : rows) {
        for (severity level : {severity::information, severity::warning, severity::error}) {
            SCOPED_TRACE(r.text);
            std::vector<std::wstring> wide;
            // Widens byte by byte, which is right only for ASCII fields, as those in rows are.
            for (const std::string& f : r.fields) wide.emplace_back(f.begin(), f.end());
            std::vector<DWORD_PTR> arguments;
            // The pointers are taken only once wide is complete, since a vector that grows moves
            // its strings and could leave them dangling.
            for (const std::wstring& w : wide) arguments.push_back(reinterpret_cast<DWORD_PTR>(w.c_str()));
            wchar_t* out = nullptr;
            // With ARGUMENT_ARRAY the last argument is an array of pointers rather than a va_list,
            // and with ALLOCATE_BUFFER out receives a buffer that LocalFree must release; hence
            // both casts.
            DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     module, windowsEventId(r.which, level), 0, reinterpret_cast<wchar_t*>(&out), 0,
                                     reinterpret_cast<va_list*>(arguments.data()));
            ASSERT_NE(n, 0u) << GetLastError();
            std::wstring shown(out, n);
            LocalFree(out);
            while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) shown.pop_back();
            EXPECT_EQ(std::string(shown.begin(), shown.end()), r.text);
        }
    }
    FreeLibrary(module);
}
#endif

TEST(UntrustedRateLimit, OneEventPerPathAMinuteWithExplicitTimes) {
    rateLimit limit;
    auto t0 = rateLimit::clock::time_point{} + 1000s;
    EXPECT_TRUE(limit.allow("/a/Vesk", t0));
    EXPECT_FALSE(limit.allow("/a/Vesk", t0 + 1s));
    // Refusals do not restart the minute: /a/Vesk is turned down at 59 s and still passes at 60 s,
    // counted from its last allowed event at t0.
    EXPECT_FALSE(limit.allow("/a/Vesk", t0 + 59s));
    EXPECT_TRUE(limit.allow("/b/Vesk", t0 + 59s)) << "each path has its own minute";
    EXPECT_TRUE(limit.allow("/a/Vesk", t0 + 60s)) << "a minute after the last event";
    // Last let through at 59 s, /b/Vesk is 59 s into its minute at 118 s and free again at 119 s;
    // /a/Vesk, let through at 60 s, is still held at 119 s.
    EXPECT_FALSE(limit.allow("/b/Vesk", t0 + 118s));
    EXPECT_FALSE(limit.allow("/a/Vesk", t0 + 119s));
    EXPECT_TRUE(limit.allow("/b/Vesk", t0 + 119s));
}

TEST(UntrustedRateLimit, AFloodOfPathsKeepsOnlyTheNewestAndForgetsTheOld) {
    rateLimit limit;
    limit.capacity = 3;
    auto t0 = rateLimit::clock::time_point{} + 1000s;
    // The fourth path goes over the capacity of 3 and pushes out /p0, which then passes again at 4
    // s, well inside its minute. /p3 is still remembered and stays refused.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limit.allow("/p" + std::to_string(i), t0 + std::chrono::seconds(i)));
    EXPECT_EQ(limit.last.size(), 3u);
    EXPECT_TRUE(limit.allow("/p0", t0 + 4s)) << "the oldest went to make room";
    EXPECT_FALSE(limit.allow("/p3", t0 + 4s));
    EXPECT_EQ(limit.last.size(), 3u);
    EXPECT_TRUE(limit.allow("/p9", t0 + 200s));
    EXPECT_EQ(limit.last.size(), 1u) << "entries older than a minute are forgotten";
}

TEST(UntrustedRateLimit, ReportUntrustedTellsEachPathOnceAMinute) {
    recording sink;
    // Paths of this run's own: the limit lives for the process.
    std::string first = "/untrusted/" + std::to_string(reinterpret_cast<std::uintptr_t>(&sink)) + "/Vesk";
    std::string second = first + "2";
    // Processes 100 to 104 share one path, so only the first is told; the limit goes by path, not
    // by process id.
    for (int i = 0; i < 5; ++i) reportUntrusted(100 + i, first);
    reportUntrusted(200, second);
    std::vector<event> seen = sink.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].which, id::clientUntrusted);
    EXPECT_EQ(seen[0].level, severity::warning);
    EXPECT_EQ(seen[0].fields, (std::vector<std::string>{"100", first}));
    EXPECT_EQ(seen[1].fields, (std::vector<std::string>{"200", second}));
}

}  // namespace
}  // namespace vesk::events
