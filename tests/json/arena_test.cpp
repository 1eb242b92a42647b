// An arena's memory has one owner: a move hands it over whole.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "json/value.h"

namespace vesk::json {
namespace {

bool overlaps(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
    return a < b + bSize && b < a + aSize;
}

TEST(JsonArena, AMoveHandsEveryTreeOverAndLeavesTheSourceNew) {
    struct Case {
        const char* name;
        bool assign;  // move assignment rather than move construction
    } cases[] = {{"move construction", false}, {"move assignment over an arena in use", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena source;
        Value tree = array(source, {string(source, "first"), string(source, std::string(300, 'x'))});
        std::optional<Arena> target;
        if (c.assign) {
            target.emplace();
            (void)target->copy("the target's own, given back by the assignment");
            *target = std::move(source);
        } else {
            target.emplace(std::move(source));
        }
        // Both go on being used: neither may hand out memory the other holds.
        char* fromSource = static_cast<char*>(source.allocate(64, 1));
        char* fromTarget = static_cast<char*>(target->allocate(64, 1));
        EXPECT_FALSE(overlaps(fromSource, 64, fromTarget, 64));
        std::memset(fromSource, 's', 64);
        std::memset(fromTarget, 't', 64);
        for (const Value& v : tree.elements()) EXPECT_FALSE(overlaps(fromSource, 64, v.text().data(), v.text().size()));
        EXPECT_EQ(tree.elements()[0].text(), "first");
        EXPECT_EQ(tree.elements()[1].text(), std::string(300, 'x'));
        EXPECT_EQ(std::string(fromTarget, 64), std::string(64, 't'));
    }
}

}  // namespace
}  // namespace vesk::json
