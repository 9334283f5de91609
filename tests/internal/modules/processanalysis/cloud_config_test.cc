#include "internal/modules/processanalysis/cloud_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

const char kUsers[] = R"(["root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"])";
const char kCommands[] =
    R"(["php.*artisan ", "magento .*cron:run", "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php", "wp-cron.php", "crons/cron.php"])";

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
  vx::testing::WriteFile(path, R"({"z": 1.5, "a": {"y": 1, "b": "x"}, "core": {"excluded_users": ["u"], "excluded_commands": ["c"]}})");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(configFixIfEmpty(path));
  EXPECT_EQ(vx::testing::ReadFile(path),
            "{\n  \"a\": {\n    \"b\": \"x\",\n    \"y\": 1\n  },\n  \"core\": {\n    \"excluded_commands\": [\n      "
            "\"c\"\n    ],\n    \"excluded_users\": [\n      \"u\"\n    ]\n  },\n  \"z\": 1.5\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFixIfEmpty, Errors) {
  vx::testing::TempDir dir;
  EXPECT_EQ(configFixIfEmpty((dir / "missing").string()).error().message(),
            "file does not exist: " + (dir / "missing").string());
  vx::testing::WriteFile(dir / "bad", "[1, 2]");
  EXPECT_EQ(configFixIfEmpty((dir / "bad").string()).error().message().rfind("error parsing JSON: ", 0), 0u);
}

}  // namespace
}  // namespace vx::processanalysis
