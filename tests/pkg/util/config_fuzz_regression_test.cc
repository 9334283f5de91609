// Inputs found by fuzzing the configuration parsing and merge.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/config_filter.h"
#include "pkg/util/config_store.h"

namespace vx {
namespace {

std::string NestedArrays(int depth) { return R"({"core": )" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

std::string NestedObjects(int depth) {
  std::string text = R"({"core": )";
  for (int i = 0; i < depth; ++i) text += R"({"a": )";
  text += "1";
  text += std::string(depth + 1, '}');
  return text;
}

// A tree nested a hundred thousand levels deep overflowed the stack while it
// was copied into the store; it is refused when parsed, and the store keeps
// what it held.
TEST(ConfigFuzzRegression, RefusesAbsurdNesting) {
  for (const auto& text : {NestedArrays(100000), NestedObjects(100000)}) {
    auto parsed = ParseJsonObject(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "config is nested deeper than 512 levels");

    ConfigStore store;
    ASSERT_TRUE(store.LoadJsonText(R"({"core": {"module_enabled": 1}})"));
    EXPECT_FALSE(store.LoadJsonText(text));
    EXPECT_EQ(store.GetInt("core.module_enabled"), 1);
  }
}

TEST(ConfigFuzzRegression, KeepsDeepButBoundedNesting) {
  for (const auto& text : {NestedArrays(500), NestedObjects(500)}) {
    auto parsed = ParseJsonObject(text);
    ASSERT_TRUE(parsed) << parsed.error();
    ConfigStore store;
    store.LoadMap(DropBangEntries(*parsed));
    EXPECT_EQ(store.Get("core"), (*parsed)["core"]);
  }
}

}  // namespace
}  // namespace vx
