// The child-process seam on its own, with the stand-in core's two commands.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "support.h"

namespace vesk::coretest {
namespace {

using namespace std::chrono_literals;
using core::Output;
using core::ProcessOptions;

// The rule-set check, as the rule-set store runs it: no window, output discarded.
ProcessOptions checkOf(const std::string& binary, const std::filesystem::path& file) {
    ProcessOptions options;
    options.program = binary;
    options.arguments = {"check", "-c", "stdin", "--disable-color"};
    // Forward slashes keep a Windows path free of backslashes, which would start escapes in the
    // JSON below. The path is inserted as it stands, so it must hold no quote either.
    std::string path = file.generic_string();
    options.input =
        "{\"route\":{\"rule_set\":[{\"type\":\"local\",\"tag\":\"check\",\"format\":\"binary\",\"path\":\"" + path +
        "\"}]}}";
    options.creationFlags = core::noWindow;
    options.hiddenWindow = true;
    return options;
}

// Collects output until a read gives 0. The tests call it before waiting for the child, since a
// child blocked on a full pipe could not end.
std::string readAll(core::Process& process) {
    std::string all;
    char buffer[4096];
    while (std::size_t got = core::readOutput(process, buffer, sizeof buffer)) all.append(buffer, got);
    return all;
}

TEST(Process, TheCheckCommandEndsWithTheVerdictOnTheFile) {
    ServiceFolder folder;
    // The strings carry explicit lengths because of the zero byte: built from the literal alone,
    // "SRS\x00rest" would stop after "SRS" and test a short file instead of version 0. The cases
    // accept versions 1 and 5 and reject 0 and 6.
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        std::uint32_t code;
    } cases[] = {
        {"version 1", std::string("SRS\x01rest", 8), 0},
        {"version 5", std::string("SRS\x05", 4), 0},
        {"version 6", std::string("SRS\x06rest", 8), 1},
        {"version 0", std::string("SRS\x00rest", 8), 1},
        {"other magic", std::string("SRT\x01rest", 8), 1},
        {"too short", "SR", 1},
        {"missing", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = folder.path / "set.srs";
        // Each case uses the same path. Without the removal, "missing" would check the two bytes
        // left by "too short" and still get its expected 1.
        std::filesystem::remove(file);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the child starts.
        if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
        core::Started started = core::startProcess(checkOf(folder.binary, file));
        ASSERT_FALSE(started.error) << started.error.text;
        EXPECT_EQ(readAll(*started.process), "") << "output discarded";
        core::WaitResult result = core::waitProcess(*started.process, 30s);
        ASSERT_TRUE(result.done);
        EXPECT_TRUE(result.hasCode);
        EXPECT_EQ(result.code, c.code);
        EXPECT_FALSE(result.error) << result.error.text;
    }
}

TEST(Process, AWaitGivesUpAtItsLimitAndTerminationEndsTheChild) {
    ServiceFolder folder;
    Switch hang("STANDIN_CHECK_HANG", "1");
    core::Started started = core::startProcess(checkOf(folder.binary, folder.path / "none.srs"));
    ASSERT_FALSE(started.error) << started.error.text;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(core::waitProcess(*started.process, 300ms).done);
    // A wait that failed early would also report not done; the elapsed time shows that it used its
    // whole limit. The child is still unreaped here, so it can be terminated and waited for again.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

    core::terminateProcess(*started.process);
    core::WaitResult result = core::waitProcess(*started.process);
    ASSERT_TRUE(result.done);
#ifdef _WIN32
    // A terminated process on Windows still has an exit code, the one its terminator chose. On
    // POSIX a death by signal leaves no code, only the signal's number, 9 being SIGKILL.
    EXPECT_TRUE(result.hasCode);
    EXPECT_EQ(result.code, 1u);
#else
    EXPECT_FALSE(result.hasCode);
    EXPECT_EQ(result.signal, 9);
#endif
    // Once reaped, everything answers at once and signals nobody.
    core::interruptProcess(*started.process);
    core::terminateProcess(*started.process);
    // A zero limit is enough because the child's end was already collected; the second result must
    // repeat the first one's code and signal.
    core::WaitResult again = core::waitProcess(*started.process, 0ms);
    EXPECT_TRUE(again.done);
    EXPECT_EQ(again.code, result.code);
    EXPECT_EQ(again.signal, result.signal);
}

TEST(Process, AMissingProgramIsAnErrorAndNoProcess) {
    ServiceFolder folder;
    // The directory "absent" is never created, so the start itself must fail. Its name is then
    // looked for in the error text, to show that the message tells which program was meant.
    ProcessOptions options = checkOf((folder.path / "absent" / "sing-box").string(), folder.path / "x.srs");
    core::Started started = core::startProcess(options);
    EXPECT_TRUE(started.error);
    EXPECT_NE(started.error.text.find("absent"), std::string::npos) << started.error.text;
    EXPECT_EQ(started.process, nullptr);
}

TEST(Process, InputArrivesWholeAndBothOutputStreamsShareOnePipe) {
    ServiceFolder folder;
    Switch lines("STANDIN_LINES", "2");
    Switch leave("STANDIN_EXIT", "7");
    ProcessOptions options;
    options.program = folder.binary;
    options.arguments = {"run", "-c", "stdin", "--disable-color"};
    options.input = configFor(freePort(), "s", 3 << 20);  // far more than a pipe holds
    options.output = Output::pipe;
    options.creationFlags = core::newConsole;
    options.hiddenWindow = true;
    core::Started started = core::startProcess(options);
    // A start error is checked before `process` is used, as a failed start leaves that pointer
    // null.
    ASSERT_FALSE(started.error) << started.error.text;
    // "stand-in: started" comes on standard error, the numbered lines on standard output.
    EXPECT_EQ(readAll(*started.process), "stand-in: started\nline 1\nline 2\n");
    core::WaitResult result = core::waitProcess(*started.process);
    EXPECT_TRUE(result.done);
    EXPECT_EQ(result.code, 7u);
    EXPECT_FALSE(result.error) << result.error.text;
}

TEST(Process, InputThatTheChildNeverTakesIsAFeedingErrorNotAHang) {
    ServiceFolder folder;
    ProcessOptions options;
    options.program = folder.binary;
    options.arguments = {"wrong"};  // the stand-in leaves with status 2 before reading
    // 4 << 20 is 4,194,304 bytes, too many to sit in a pipe's buffer, so the write can't finish
    // before the child leaves and the failure has to surface.
    options.input = std::string(4 << 20, 'x');
    options.output = Output::pipe;
    core::Started started = core::startProcess(options);
    ASSERT_FALSE(started.error) << started.error.text;
    EXPECT_NE(readAll(*started.process).find("usage:"), std::string::npos);
    core::WaitResult result = core::waitProcess(*started.process, 30s);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 2u);
    // `error` reports the failed feeding beside the child's own status and does not replace it. In
    // the text form a nonzero status wins: 2 stays "2", while status 0 with such an error reads
    // "1".
    EXPECT_TRUE(result.error);
    EXPECT_EQ(core::exitCode(result), "2");
}

}  // namespace
}  // namespace vesk::coretest
