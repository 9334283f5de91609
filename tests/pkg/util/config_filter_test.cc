/*
 * Checks the filter that removes configuration entries containing an exclamation mark, and the
 * parser that accepts a single JSON object. ContainsBang searches keys and text at any depth, and
 * DropBangEntries applies that search to each top-level entry and keeps or drops it whole.
 */
#include "pkg/util/config_filter.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using nlohmann::json;

TEST(ConfigFilterTest, ContainsBangLooksIntoTextKeysAndNestedValues) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"("a!b")", true},
      {R"({"k!": 1})", true},
      {R"([1, "x!"])", true},
      {R"({"a": {"b": ["c", {"d": "e!"}]}})", true},
      {R"({"a": [{"deep!": null}]})", true},
      {R"("plain")", false},
      {R"({"a": "b", "n": [1, 2.5, true, null]})", false},
      {"1", false},
      {"true", false},
      {"null", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContainsBang(json::parse(text)), want) << text;
}

TEST(ConfigFilterTest, DropBangEntriesDropsWholeTopLevelEntries) {
  // One marked element is enough to lose a whole entry: "x!" in excluded_users takes
  // module_enabled with it. The dotted key is an ordinary key here and is kept unsplit.
  const json in = json::parse(R"({
    "core.module_enabled": 1,
    "note": "hello!",
    "bad!key": 1,
    "core": {"module_enabled": 1, "excluded_users": ["root", "x!"]},
    "other": {"list": ["a"], "n": 2}
  })");
  EXPECT_EQ(DropBangEntries(in), json::parse(R"({"core.module_enabled": 1, "other": {"list": ["a"], "n": 2}})"));
  EXPECT_EQ(DropBangEntries(json::array({"a"})), json::object());
}

TEST(ConfigFilterTest, ParseJsonObjectAcceptsOnlyOneObject) {
  EXPECT_EQ(ParseJsonObject(R"({"a": 1})").value(), json::parse(R"({"a": 1})"));
  // A list and a number are valid JSON but not objects, and "{} {}" has text left over after the
  // first object.
  for (const char* bad : {"", "{", "[1]", "3", "{} {}"}) EXPECT_FALSE(ParseJsonObject(bad)) << bad;
}

TEST(ConfigFilterTest, DeepNestingDoesNotExhaustTheStack) {
  std::string text(20000, '[');
  text += "\"!\"";
  text += std::string(20000, ']');
  // nlohmann parses iteratively; the filter must not recurse per level either.
  const json deep = json::parse(text);
  // The mark sits in the innermost of 20000 lists, so the search has to go all the way down to
  // find it.
  EXPECT_TRUE(ContainsBang(deep));
}

}  // namespace
}  // namespace vx
