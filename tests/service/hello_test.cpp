// "hello": the service's version, its protocol features and the version that the core
// in its folder reports, read again only when that file changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/core_version.h"
#include "records.h"

namespace vesk::servicetest {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

std::string hello(records& r) {
    json::Arena arena;
    return service::replyLine(service::answer(*r.s, 1, R"({"op":"hello"})", arena));
}

TEST(Hello, ListsTheFeaturesAndTheCoresVersion) {
    records r;
    EXPECT_EQ(hello(r), helloReply() + "\n");
    EXPECT_NE(hello(r).find(R"("protocol":["reason","plan","wait","core"])"), std::string::npos)
        << "in the order they came";
    coretest::Switch version{"STANDIN_VERSION", "1.14.1"};
    EXPECT_EQ(hello(r), helloReply() + "\n") << "the file has not changed: the version is not read again";
}

TEST(Hello, LeavesTheCoreOutWhenThereIsNoneOrItGivesNoVersion) {
    records r;
    std::filesystem::remove(r.folder.binary);
    EXPECT_EQ(hello(r), helloReply("") + "\n") << "no core";

    std::filesystem::create_directory(r.folder.binary);
    EXPECT_EQ(hello(r), helloReply("") + "\n") << "a folder in its place";
}

TEST(Hello, IsReadAgainOnceTheFileChanges) {
    records r;
    EXPECT_EQ(hello(r), helloReply() + "\n");
    coretest::Switch version{"STANDIN_VERSION", "1.14.1"};
    // Another copy of the program under the core's name: another file.
    std::filesystem::path copy = r.folder.path / "copy";
    std::filesystem::copy_file(r.folder.binary, copy);
    std::filesystem::rename(copy, r.folder.binary);
    EXPECT_EQ(hello(r), helloReply("1.14.1") + "\n");
}

TEST(Hello, ACoreThatDoesNotAnswerWithinTwoSecondsIsLeftOut) {
    coretest::Switch hang{"STANDIN_VERSION_HANG", "1"};
    records r;
    auto begin = clock::now();
    EXPECT_EQ(hello(r), helloReply("") + "\n");
    EXPECT_GE(clock::now() - begin, core::versionLimit);
    begin = clock::now();
    EXPECT_EQ(hello(r), helloReply("") + "\n");
    EXPECT_LT(clock::now() - begin, core::versionLimit) << "the same file is not run again";
}

TEST(Hello, TellsTheRealCoresVersion) {
    ASSERT_EQ(coretest::realCoreMissing(), "");
    coretest::ServiceFolder folder(coretest::realCore());
    auto record = core::newCore(folder.binary);
    sets::ruleSetStore store{sets::joinPath(folder.path.string(), "sets"), sets::singBoxParses(folder.binary), {}};
    service::server s{folder.path.string(), true, *record, store};
    json::Arena arena;
    json::Value reply = service::answer(s, 1, R"({"op":"hello"})", arena);
    std::string version(json::stringAt(reply, "core"));
    // The core this project builds is of the 1.14 line or newer (see scripts/core.sh).
    EXPECT_EQ(version.rfind("1.", 0), 0u) << service::replyLine(reply);
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

TEST(Hello, TheVersionIsTheWordAfterVersionOnTheFirstLine) {
    struct Case {
        std::string output;
        std::string_view version;
    } cases[] = {
        {"sing-box version 1.14.1\n\nEnvironment: go1.24.7 linux/amd64\n", "1.14.1"},
        {"sing-box version 1.14.0-alpha.2\r\n", "1.14.0-alpha.2"},
        {"sing-box version 1.12.0", "1.12.0"},
        {"version 1.2.3\n", "1.2.3"},
        {"sing-box version \n", ""},
        {"sing-box version 1.2 3\n", ""},
        {"sing-box version \x1b[31m1\n", ""},
        {"sing-box subversion 1.2\n", ""},
        {"usage: sing-box\nsing-box version 1.2\n", ""},
        {"", ""},
        {"sing-box version " + std::string(65, '1') + "\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(core::versionIn(c.output), c.version) << c.output;
}

}  // namespace
}  // namespace vesk::servicetest
