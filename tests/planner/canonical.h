#pragma once
// Expectations on planned JSON, written in any key order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/read.h"
#include "json/write.h"

namespace vesk::planner {

// Sorted compact text of a JSON text, the last of a repeated key counting.
inline std::string canonical(std::string_view text) {
    json::Arena arena;
    json::Value v;
    Error e = json::read(text, arena, v);
    EXPECT_FALSE(e) << e.text << " in " << text;
    return json::text(v, json::Html::keep);
}

}  // namespace vesk::planner
