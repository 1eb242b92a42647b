// What the event log gets of a field: no "%" that a viewer would expand, and no
// insertion string longer than ReportEventW takes.
#include <gtest/gtest.h>

#include <string>

#include "events/events_windows.h"

namespace vesk::events {
namespace {

TEST(EventLogField, NoPercentSignAndCutToTheLimit) {
    const struct {
        std::string field;
        std::wstring logged;
    } cases[] = {
        {"C:\\Users\\x\\Vesk.exe", L"C:\\Users\\x\\Vesk.exe"},
        {"C:\\%%1\\Vesk.exe", L"C:\\\uFF05\uFF051\\Vesk.exe"},
        {"%1 %%4294967295 %", L"\uFF051 \uFF05\uFF054294967295 \uFF05"},
        {"\xC3\x89lodie 100%", L"\u00C9lodie 100\uFF05"},
        {"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(eventLogField(c.field), c.logged) << c.field;

    // Long fields are cut to the limit in UTF-16 units, never between the halves of a pair.
    EXPECT_EQ(eventLogField(std::string(eventLogFieldUnits, 'a')).size(), eventLogFieldUnits);
    const std::wstring cut = eventLogField(std::string(100000, '%'));
    EXPECT_EQ(cut, std::wstring(eventLogFieldUnits, L'\uFF05'));
    std::string pairs = std::string(eventLogFieldUnits - 1, 'a');
    for (int i = 0; i < 10; ++i) pairs += "\xF0\x9F\x98\x80";  // U+1F600, two units each
    const std::wstring logged = eventLogField(pairs);
    EXPECT_EQ(logged.size(), eventLogFieldUnits - 1);
    EXPECT_EQ(logged.back(), L'a');
    pairs = std::string(eventLogFieldUnits - 2, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    EXPECT_EQ(eventLogField(pairs), std::wstring(eventLogFieldUnits - 2, L'a') + L"\xD83D\xDE00");
}

}  // namespace
}  // namespace vesk::events
