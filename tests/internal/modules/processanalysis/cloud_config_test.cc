/*
 * Checks the repair of a configuration file on disk: each test writes JSON into a temporary
 * directory, calls configFixIfEmpty on its path and reads the same file back. The results cover
 * which lists are filled in, the exact text and mode of the rewritten file, how numbers survive
 * the round trip, and the messages for input that can't be repaired.
 */
#include "internal/modules/processanalysis/cloud_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

// The defaults expected wherever the input has no usable list. They are parsed before comparison,
// so spacing is irrelevant but the order of entries counts.
const char kUsers[] = R"(["root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"])";
const char kCommands[] =
    R"(["php.*artisan ", "magento .*cron:run", "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php", "wp-cron.php", "crons/cron.php"])";

// A list holding no string counts as empty, so [1, 2] is replaced, while ["alice", 3] has one
// string and is kept whole, the 3 included. A "core" that is absent or not an object ends up as
// one holding both defaults.
TEST(ConfigFixIfEmpty, RestoresMissingListsOnly) {
  struct Case {
    std::string in;
    std::string core_users;     // expected JSON of core.excluded_users
    std::string core_commands;  // expected JSON of core.excluded_commands
  } cases[] = {
      {R"({"core": {"module_enabled": 1}})", kUsers, kCommands},
      {R"({"core": {"excluded_users": [], "excluded_commands": [1, 2]}})", kUsers, kCommands},
      {R"({"core": {"excluded_users": ["alice", 3], "excluded_commands": ["x"]}})", R"(["alice", 3])", R"(["x"])"},
      {R"({"other": true})", kUsers, kCommands},
      {R"({"core": "text"})", kUsers, kCommands},
  };
  for (auto& c : cases) {
    vx::testing::TempDir dir;
    const auto path = (dir / "ProcessAnalysis_config.json").string();
    vx::testing::WriteFile(path, c.in);
    ASSERT_TRUE(configFixIfEmpty(path)) << c.in;
    auto out = nlohmann::json::parse(vx::testing::ReadFile(path));
    EXPECT_EQ(out["core"]["excluded_users"], nlohmann::json::parse(c.core_users)) << c.in;
    EXPECT_EQ(out["core"]["excluded_commands"], nlohmann::json::parse(c.core_commands)) << c.in;
  }
}

TEST(ConfigFixIfEmpty, WritesSortedTwoSpaceJsonAndKeepsTheMode) {
  vx::testing::TempDir dir;
  const auto path = (dir / "c.json").string();
  vx::testing::WriteFile(
      path, R"({"z": 1.5, "a": {"y": 1, "b": "x"}, "core": {"excluded_users": ["u"], "excluded_commands": ["c"]}})");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(configFixIfEmpty(path));
  // Compared as raw text, since parsing would hide key order and indentation. There is no newline
  // after the last brace.
  EXPECT_EQ(vx::testing::ReadFile(path),
            "{\n  \"a\": {\n    \"b\": \"x\",\n    \"y\": 1\n  },\n  \"core\": {\n    \"excluded_commands\": [\n      "
            "\"c\"\n    ],\n    \"excluded_users\": [\n      \"u\"\n    ]\n  },\n  \"z\": 1.5\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFixIfEmpty, NumbersAreWrittenFromTheirDecodedValues) {
  vx::testing::TempDir dir;
  const auto path = (dir / "c.json").string();
  vx::testing::WriteFile(path, R"({"core": {"excluded_users": ["u"], "excluded_commands": ["c"], "n": 1.0},)"
                               R"( "v": [1e3, 1.5, -2.0, 7, 1E-2, 9007199254740993]})");
  ASSERT_TRUE(configFixIfEmpty(path));
  const std::string text = vx::testing::ReadFile(path);
  // Keys are sorted, so "n" comes last in "core" and a newline, not a comma, follows it.
  EXPECT_NE(text.find("\"n\": 1\n"), std::string::npos) << text;
  // 2^53 + 1 has no double of its own and comes back as 2^53.
  EXPECT_NE(text.find("\"v\": [\n    1000,\n    1.5,\n    -2,\n    7,\n    0.01,\n    9007199254740992\n  ]"),
            std::string::npos)
      << text;
}

TEST(ConfigFixIfEmpty, Errors) {
  vx::testing::TempDir dir;
  EXPECT_EQ(configFixIfEmpty((dir / "missing").string()).error().message(),
            "file does not exist: " + (dir / "missing").string());
  // The decoder's own message follows the prefix.
  vx::testing::WriteFile(dir / "bad", "[1, 2]");
  EXPECT_EQ(configFixIfEmpty((dir / "bad").string()).error().message(),
            "error parsing JSON: config is not a JSON object but array");
  vx::testing::WriteFile(dir / "broken", "{\"core\": ");
  const std::string broken = configFixIfEmpty((dir / "broken").string()).error().message();
  // rfind with position 0 can match only at the start, making this a prefix test. The input is
  // nine characters long, so the parser meets its end at column 10.
  EXPECT_EQ(broken.rfind("error parsing JSON: [json.exception.parse_error.101] parse error at line 1, column 10", 0),
            0u)
      << broken;
  // A failed parse must leave the file's bytes as they were.
  EXPECT_EQ(vx::testing::ReadFile(dir / "broken"), "{\"core\": ");
}

}  // namespace
}  // namespace vx::processanalysis
