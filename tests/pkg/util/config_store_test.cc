/*
 * Checks the layered configuration store: loading merges new content into the tree already held,
 * lookups follow a separated path through it, and ReplaceContentWith swaps in another store's
 * tree. Lookups do not fail on a missing or unsuitable value but fall back to 0 or an empty list.
 * Snapshot returns the whole tree, which most merge checks compare at once. The last store test
 * runs readers against concurrent replacements.
 */
#include "pkg/util/config_store.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConfigStoreTest, IntegerLookupReadsDecimalTextCutTowardZero) {
  ConfigStore store;
  store.LoadMap({{"v", json::object({{"int", 5},
                                     {"neg", -3},
                                     {"text", "1"},
                                     {"textFraction", "1.9"},
                                     {"one", 1.0},
                                     {"fraction", 1.9},
                                     {"negFraction", -1.9},
                                     {"boolean", true},
                                     {"yes", "yes"},
                                     {"empty", ""},
                                     {"null", nullptr},
                                     {"huge", 1e30},
                                     {"list", json::array({1})},
                                     {"object", json::object({{"a", 1}})}})}});
  // The fraction is cut, not rounded, so 1.9 gives 1 and -1.9 gives -1, and the text "1.9" also
  // gives 1. Booleans, other text, lists, objects and 1e30, which does not fit in 64 bits, give 0.
  // So does a path that tries to go below a number, such as v.int.deeper.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"v.int", 5},          {"v.neg", -3},         {"v.text", 1},    {"v.textFraction", 1}, {"v.one", 1},
      {"v.fraction", 1},     {"v.negFraction", -1}, {"v.boolean", 0}, {"v.yes", 0},          {"v.empty", 0},
      {"v.null", 0},         {"v.huge", 0},         {"v.list", 0},    {"v.object", 0},       {"v.missing", 0},
      {"missing.deeper", 0}, {"v.int.deeper", 0},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(store.GetInt(path), want) << path;
}

TEST(ConfigStoreTest, TextListLookupGivesPlainTextPerElement) {
  ConfigStore store;
  ASSERT_TRUE(store.LoadJsonText(R"({"l": ["a", 1, true, 1.0, 1.5, -2], "s": "a", "o": {"x": 1}})"));
  // Numbers come out in their shortest form, so 1.0 becomes "1" while 1.5 keeps its fraction.
  EXPECT_THAT(store.GetStringList("l"), ElementsAre("a", "1", "true", "1", "1.5", "-2"));
  // A single text is not wrapped into a one-element list.
  EXPECT_THAT(store.GetStringList("s"), IsEmpty());
  EXPECT_THAT(store.GetStringList("o"), IsEmpty());
  EXPECT_THAT(store.GetStringList("missing"), IsEmpty());
}

TEST(ConfigStoreTest, LaterLayersMergeObjectsAndReplaceEverythingElse) {
  ConfigStore store;
  ASSERT_TRUE(store.LoadJsonText(R"({"core": {"a": 1, "list": ["x", "y"], "sub": {"p": 1, "q": 2}, "s": {"k": 1}}})"));
  // In sub, p keeps 1 from the first layer and q becomes 3. The list is replaced rather than
  // extended, and the number 7 replaces the whole object s.
  ASSERT_TRUE(store.LoadJsonText(R"({"core": {"list": ["z"], "sub": {"q": 3}, "s": 7}, "top": true})"));
  EXPECT_EQ(store.Snapshot(), json::parse(R"({"core": {"a": 1, "list": ["z"], "sub": {"p": 1, "q": 3}, "s": 7},
                                              "top": true})"));
}

TEST(ConfigStoreTest, LoadMapSplitsSeparatedKeysIntoNestedPaths) {
  ConfigStore store;
  ASSERT_TRUE(store.LoadJsonText(R"({"core": {"module_enabled": 0, "keep": 1}})"));
  // Both "core.module_enabled" and "core" land in the same object, and neither wipes out the other
  // or the "keep" loaded before.
  store.LoadMap({{"core.module_enabled", 1}, {"core", {{"other", 2}}}, {"a.b.c", "deep"}});
  EXPECT_EQ(store.Snapshot(), json::parse(R"({"core": {"module_enabled": 1, "keep": 1, "other": 2},
                                              "a": {"b": {"c": "deep"}}})"));

  // With ':' as the separator a dot is an ordinary character, so "p.q" is stored and found as one
  // key.
  ConfigStore colon(':');
  colon.LoadMap({{"x:y", 1}, {"p.q", 2}});
  EXPECT_EQ(colon.GetInt("x:y"), 1);
  EXPECT_EQ(colon.Get("p.q"), json(2));
}

TEST(ConfigStoreTest, RejectedTextLeavesTreeUntouched) {
  ConfigStore store;
  ASSERT_TRUE(store.LoadJsonText(R"({"a": 1})"));
  // The last text starts with a complete object that would set a to 2, so this also shows that
  // nothing is merged before the whole text has been accepted.
  for (const char* bad : {"{", "[1, 2]", "\"text\"", "", "{\"a\": 2} trailing"}) {
    auto r = store.LoadJsonText(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << bad;
    }
  }
  EXPECT_EQ(store.Snapshot(), json::parse(R"({"a": 1})"));
}

TEST(ConfigStoreTest, ReplaceContentWithInstallsTheWholeOtherTree) {
  ConfigStore store;
  ASSERT_TRUE(store.LoadJsonText(R"({"old": 1, "core": {"a": 1}})"));
  ConfigStore fresh;
  ASSERT_TRUE(fresh.LoadJsonText(R"({"core": {"b": 2}})"));
  // Unlike a load, this does not merge: "old" and core.a disappear. The source store keeps its own
  // content.
  store.ReplaceContentWith(fresh);
  EXPECT_EQ(store.Snapshot(), json::parse(R"({"core": {"b": 2}})"));
  EXPECT_EQ(fresh.Snapshot(), json::parse(R"({"core": {"b": 2}})"));

  // Replacing a store with itself must neither empty it nor lock the same mutex twice.
  store.ReplaceContentWith(store);
  EXPECT_EQ(store.Snapshot(), json::parse(R"({"core": {"b": 2}})"));

  store.Clear();
  EXPECT_EQ(store.Snapshot(), json::object());
}

// Readers on other threads must only ever see one complete tree, and two
// stores replacing each other at once must not deadlock.
TEST(ConfigStoreTest, ConcurrentReadersSeeCompleteTrees) {
  ConfigStore a;
  ConfigStore b;
  // Each tree can be checked from within: x equals y and is also the length of l. A mix of the two
  // trees would break one of these equalities.
  ASSERT_TRUE(a.LoadJsonText(R"({"core": {"x": 1, "y": 1, "l": ["1"]}})"));
  ASSERT_TRUE(b.LoadJsonText(R"({"core": {"x": 2, "y": 2, "l": ["2", "2"]}})"));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The compared values come from one snapshot, because separate lookups could fall on
        // either side of a replacement. The two lookups after the comparison just add concurrent
        // reads.
        const json snap = a.Snapshot();
        const auto x = snap["core"]["x"].get<int>();
        if (snap["core"]["y"].get<int>() != x || snap["core"]["l"].size() != static_cast<size_t>(x)) ++torn;
        (void)a.GetInt("core.x");
        (void)a.GetStringList("core.l");
      }
    });
  }
  // Copies a into b while the loop below copies b into a, so the two stores are taken in opposite
  // directions at the same time.
  std::thread swapper([&] {
    for (int i = 0; i < 500; ++i) b.ReplaceContentWith(a);
  });
  for (int i = 0; i < 500; ++i) {
    ConfigStore next;
    // Odd rounds install the tree with x = 1, even rounds the one with x = 2, so readers see the
    // content change.
    ASSERT_TRUE(next.LoadJsonText(i % 2 ? R"({"core": {"x": 1, "y": 1, "l": ["1"]}})"
                                        : R"({"core": {"x": 2, "y": 2, "l": ["2", "2"]}})"));
    a.ReplaceContentWith(next);
    a.ReplaceContentWith(b);
  }
  swapper.join();
  // Set after the replacements are finished, so the readers stay active throughout them; the
  // counter is read once they have been joined.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(MergeJsonTest, NonObjectsReplaceWhole) {
  json into = json::parse(R"({"a": [1, 2]})");
  MergeJson(into, json::parse(R"({"a": [3]})"));
  EXPECT_EQ(into, json::parse(R"({"a": [3]})"));
  // The rule holds at the root too: a list merged into an object replaces it entirely.
  MergeJson(into, json::array({1}));
  EXPECT_EQ(into, json::array({1}));
}

}  // namespace
}  // namespace vx
