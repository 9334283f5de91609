/*
 * Pins the behaviour of the JSON config loader against real files in a temporary directory: the
 * text it writes on a first start, how a user file is laid over the built-in defaults, and what
 * stays in force when a file is broken, unreadable or cannot be written. The loader tests share a
 * fixture with the directory, a worker state named after the module, a store and the loader
 * function, which fills the store it is given. The reload tests extend that fixture: they load the
 * state's own store first, then merge a second file into it.
 */
#include "app_common/config_loader.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/embedded_config.h"
#include "internal/modules/processanalysis/module_settings.h"
#include "support/test_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using vx::testing::LogCapture;
using vx::testing::ReadFile;
using vx::testing::TempDir;

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. A
// failed stat fails the test and yields 0, because the struct starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The defaults as the product lists them, built independently of the text.
json ExpectedDefaults() {
  const std::vector<std::string> v = {"5.3", "5.4", "5.5", "5.6", "7.0", "7.1", "7.2",
                                      "7.3", "7.4", "8.0", "8.1", "8.2", "8.3", "8.4"};
  // The same versions without the dot, "7.4" becoming "74", for the paths that spell them that
  // way.
  std::vector<std::string> w;
  for (auto s : v) {
    s.erase(s.find('.'), 1);
    w.push_back(s);
  }
  // The order of the appends matters, since JSON arrays compare element by element. The groups add
  // up to 7 + 14 + 4 + 14 + 14 + 14 + 13 + 13 = 93 names.
  json names = json::array({"/usr/bin/php", "/usr/bin/php-cgi", "/usr/local/bin/php", "/usr/local/bin/php-cgi",
                            "/usr/local/bin/lsphp", "/usr/bin/lsphp", "/usr/local/cpanel/3rdparty/perl/536/bin/perl"});
  for (const auto& x : v) names.push_back("/opt/plesk/php/" + x + "/bin/php");
  for (const char* p : {"/bin/php", "/bin/php-cgi", "/usr/sbin/php", "/usr/sbin/php-cgi"}) names.push_back(p);
  for (const auto& x : v) names.push_back("/usr/bin/php" + x);
  for (const auto& x : v) names.push_back("/usr/local/php" + x + "/bin/php");
  for (const auto& x : w) names.push_back("/usr/local/lsws/lsphp" + x + "/bin/lsphp");
  // Starting at index 1 leaves out "53", so the ea-php paths begin with ea-php54 and each of the
  // two groups has 13 names.
  for (size_t i = 1; i < w.size(); ++i) names.push_back("/opt/cpanel/ea-php" + w[i] + "/root/usr/bin/php-cgi");
  for (size_t i = 1; i < w.size(); ++i) names.push_back("/opt/cpanel/ea-php" + w[i] + "/root/usr/bin/php");
  return json{{"core",
               {{"module_enabled", 0},
                {"python_process_enabled", 1},
                {"is_enabled_auditd", 1},
                {"process_names", names},
                {"excluded_commands",
                 {"php.*artisan ", "magento .*cron:run", "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php", "wp-cron.php",
                  "crons/cron.php"}},
                {"excluded_users", {"root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"}}}}};
}

TEST(EmbeddedConfigTest, ProcessAnalysisDefaultText) {
  const auto configs = GetEmbeddedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  const std::string& text = configs.at("ProcessAnalysis");
  EXPECT_EQ(text.size(), 4648u);
  // This compares values only: nlohmann::json sorts object keys and parsing discards white space,
  // so the layout and key order need the checks on the raw text below.
  EXPECT_EQ(json::parse(text), ExpectedDefaults());
  EXPECT_THAT(ExpectedDefaults()["core"]["process_names"], SizeIs(93));
  EXPECT_TRUE(text.starts_with("{\n    \"core\": {\n        \"module_enabled\": 0,\n"));
  EXPECT_TRUE(text.ends_with("\n        ]\n    }\n}"));
  // Key order as people read it, not alphabetical.
  EXPECT_LT(text.find("\"module_enabled\""), text.find("\"python_process_enabled\""));
  EXPECT_LT(text.find("\"python_process_enabled\""), text.find("\"is_enabled_auditd\""));
  EXPECT_LT(text.find("\"is_enabled_auditd\""), text.find("\"process_names\""));
  EXPECT_LT(text.find("\"process_names\""), text.find("\"excluded_commands\""));
  EXPECT_LT(text.find("\"excluded_commands\""), text.find("\"excluded_users\""));
  // Eight groups of process names, one separating line between each.
  EXPECT_THAT(text, HasSubstr("/perl\",\n    \n            \"/opt/plesk/php/5.3/bin/php\""));
  EXPECT_THAT(text, HasSubstr("/usr/local/lsws/lsphp84/bin/lsphp\",\n\n            \"/opt/cpanel/ea-php54/"));
  EXPECT_THAT(text, HasSubstr("/opt/cpanel/ea-php84/root/usr/bin/php-cgi\",\n\n            \"/opt/cpanel/ea-php54/"));
  size_t separators = 0;
  // Looks at the line after each ",\n" and counts it when nothing but spaces comes before its line
  // feed. Spaces have to be allowed because one separator line holds four of them while others are
  // empty. Eight groups give seven separators.
  for (size_t pos = 0; (pos = text.find(",\n", pos)) != std::string::npos; ++pos) {
    const size_t next = text.find('\n', pos + 2);
    if (text.find_first_not_of(' ', pos + 2) == next) ++separators;
  }
  EXPECT_EQ(separators, 7u);
}

// GoogleTest builds a new fixture object for each test, so no store or loader carries over. The
// members are initialised in the order declared: tmp_ has to stay ahead of userFile_ and loader_,
// which are built from its path.
class ConfigLoaderTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // The name selects the built-in defaults and also gives the user file its name, so it has to
  // agree with userFile_ below.
  ModuleWorkerState state_{{.name = "ProcessAnalysis"}};
  ConfigStore store_;
  fs::path userFile_ = tmp_ / "config/ProcessAnalysis.json";
  ConfigLoaderFn loader_ = OwnJsonConfigLoaderFn(tmp_.path().string());

  void WriteUser(const std::string& text) {
    // The loader may not have run yet, in which case the config directory does not exist.
    fs::create_directories(userFile_.parent_path());
    vx::testing::WriteFile(userFile_, text);
  }
  Status Load() { return loader_(store_, state_); }
};

TEST_F(ConfigLoaderTest, FirstStartWritesDefaultTextExactly) {
  // Modes must not depend on the daemon's umask (the unit sets 0077).
  const mode_t old = ::umask(077);
  // The result is kept and asserted only after the old umask is back: the umask belongs to the
  // whole process, and a failing ASSERT returns at once. Under 077 a plain create with 0644 would
  // end up as 0600, and a directory made with 0755 as 0700.
  const auto loaded = Load();
  ::umask(old);
  ASSERT_TRUE(loaded) << loaded.error().message();

  const std::string text = ReadFile(userFile_);
  EXPECT_EQ(text, GetEmbeddedConfigs().at("ProcessAnalysis"));
  EXPECT_EQ(text.size(), 4648u);
  EXPECT_EQ(ModeOf(userFile_), 0644u);
  EXPECT_EQ(ModeOf(userFile_.parent_path()), 0755u);

  EXPECT_EQ(store_.GetInt("core.module_enabled"), 0);
  EXPECT_EQ(store_.GetInt("core.python_process_enabled"), 1);
  EXPECT_EQ(store_.GetInt("core.is_enabled_auditd"), 1);
  EXPECT_THAT(store_.GetStringList("core.process_names"), SizeIs(93));
  EXPECT_THAT(store_.GetStringList("core.excluded_commands"), SizeIs(5));
  EXPECT_THAT(store_.GetStringList("core.excluded_users"), SizeIs(5));
}

// The file names a single key, yet the loader must not fill in the others on disk; defaults are
// added in the store alone.
TEST_F(ConfigLoaderTest, ExistingUserFileIsLeftAsItIs) {
  const std::string user = R"({"core": {"module_enabled": 1}})";
  WriteUser(user);
  ASSERT_TRUE(Load());
  EXPECT_EQ(ReadFile(userFile_), user);
}

TEST_F(ConfigLoaderTest, UserFileMergesOverDefaults) {
  struct Case {
    const char* user;
    int64_t enabled;
    size_t names;
    std::vector<std::string> users;
  };
  const std::vector<std::string> defaultUsers = {"root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"};
  const std::vector<Case> cases = {
      {R"({"core": {"module_enabled": 1}})", 1, 93, defaultUsers},
      {R"({"core": {"excluded_users": ["alice"]}})", 0, 93, {"alice"}},
      {R"({"core": {"process_names": ["/usr/bin/php"], "module_enabled": "1"}})", 1, 1, defaultUsers},
      {R"({"core": {"module_enabled": 1.0}})", 1, 93, defaultUsers},
      {R"({"core": {"module_enabled": 1.9}})", 1, 93, defaultUsers},
      {R"({"core": {"module_enabled": true}})", 0, 93, defaultUsers},
      {R"({"core": {"module_enabled": "yes"}})", 0, 93, defaultUsers},
      {R"({})", 0, 93, defaultUsers},
  };
  for (const auto& c : cases) {
    WriteUser(c.user);
    // A new store for each case keeps the values of the previous case from hiding a missing
    // default.
    ConfigStore store;
    ASSERT_TRUE(loader_(store, state_)) << c.user;
    EXPECT_EQ(store.GetInt("core.module_enabled"), c.enabled) << c.user;
    EXPECT_THAT(store.GetStringList("core.process_names"), SizeIs(c.names)) << c.user;
    EXPECT_EQ(store.GetStringList("core.excluded_users"), c.users) << c.user;
    EXPECT_THAT(store.GetStringList("core.excluded_commands"), SizeIs(5)) << c.user;
  }
}

// A broken user file does not switch the module off: the copy of the file as
// it last loaded is used (or the defaults alone), and the failure is said at
// error severity and recorded for the status.
TEST_F(ConfigLoaderTest, BrokenUserFileRunsOnTheLastGoodCopy) {
  auto health = std::make_shared<ConfigHealth>();
  // Replaces the fixture's loader with one that reports to `health`. The directory is the same, so
  // userFile_ still names the file it reads.
  loader_ = OwnJsonConfigLoaderFn(ModuleConfigOptions{.varDir = tmp_.path().string(), .health = health});
  const fs::path lastGood = LastGoodConfigPath(userFile_.string());
  const std::string good = R"({"core": {"module_enabled": 1, "excluded_users": ["alice"]}})";
  WriteUser(good);
  // The good load has to come first, as it is what writes the last good copy that the broken load
  // falls back on.
  ASSERT_TRUE(Load());
  EXPECT_EQ(ReadFile(lastGood), good);
  EXPECT_FALSE(health->Failed(userFile_.string()));

  LogCapture logs;
  WriteUser(R"({"core": {"module_enabled": )");
  // An empty store shows that the values come from the copy on disk and not from what the earlier
  // load left in memory.
  ConfigStore broken;
  ASSERT_TRUE(loader_(broken, state_));
  EXPECT_EQ(broken.GetInt("core.module_enabled"), 1);
  EXPECT_EQ(broken.GetStringList("core.excluded_users"), std::vector<std::string>{"alice"});
  EXPECT_THAT(broken.GetStringList("core.process_names"), SizeIs(93));
  // A failed load must leave the copy alone, or the next failure would have nothing good to fall
  // back on.
  EXPECT_EQ(ReadFile(lastGood), good);
  EXPECT_TRUE(health->Failed(userFile_.string()));
  EXPECT_EQ(health->loadFailures(), 1u);
  const auto status = health->Status();
  EXPECT_FALSE(status["valid"].get<bool>());
  EXPECT_THAT(status["failed"][0]["error"].get<std::string>(), StartsWith("could not load user config: "));
  EXPECT_THAT(status["failed"][0]["in_force"].get<std::string>(),
              StartsWith("the last good copy " + lastGood.string()));
  bool loud = false;
  for (const auto& e : logs.entries()) {
    // Severity and both phrases must be found in one and the same entry; spread over several
    // entries they do not count.
    loud |= e.severity == google::GLOG_ERROR && e.message.find("could not load user config: ") != std::string::npos &&
            e.message.find("keeps running on the last good copy") != std::string::npos;
  }
  EXPECT_TRUE(loud);
  // Unchanged since the failure: nothing to retry; any change is.
  EXPECT_FALSE(health->ChangedSinceFailure(userFile_.string()));
  // This text is one character longer and just as broken, which shows that a change alone is
  // enough and the file need not have become valid.
  WriteUser(R"({"core": {"module_enabled": 1)");
  EXPECT_TRUE(health->ChangedSinceFailure(userFile_.string()));

  // Without a copy: the defaults alone.
  fs::remove(lastGood);
  ConfigStore bare;
  ASSERT_TRUE(loader_(bare, state_));
  // The good copy had set this to 1, so 0 shows that nothing of it is left in force.
  EXPECT_EQ(bare.GetInt("core.module_enabled"), 0);
  EXPECT_THAT(bare.GetStringList("core.excluded_users"), SizeIs(5));
  EXPECT_EQ(health->Status()["failed"][0]["in_force"], "the built-in defaults");

  // Unreadable (a directory at its name) is the same as broken.
  fs::remove(userFile_);
  fs::create_directory(userFile_);
  ConfigStore unreadable;
  ASSERT_TRUE(loader_(unreadable, state_));
  EXPECT_THAT(health->Status()["failed"][0]["error"].get<std::string>(),
              StartsWith("could not load user config: error while reading file: "));

  // Deleted: written again from the defaults, and no longer failed.
  fs::remove(userFile_);
  ConfigStore fresh;
  ASSERT_TRUE(loader_(fresh, state_));
  EXPECT_EQ(ReadFile(userFile_), GetEmbeddedConfigs().at("ProcessAnalysis"));
  EXPECT_FALSE(health->Failed(userFile_.string()));
  EXPECT_TRUE(health->Status()["valid"].get<bool>());
  // The three failures are the broken file with a copy, the broken file without one, and the
  // directory. The successful load after them neither adds to the count nor resets it.
  EXPECT_EQ(health->loadFailures(), 3u);
}

// Unknown keys and values of the wrong type are logged once each, at error
// severity, and recorded for the status; the file still loads as before.
TEST_F(ConfigLoaderTest, ProblemsOfTheUserFileAreLoggedOnce) {
  auto health = std::make_shared<ConfigHealth>();
  loader_ = OwnJsonConfigLoaderFn(
      ModuleConfigOptions{.varDir = tmp_.path().string(),
                          .schemas = {{"ProcessAnalysis", &processanalysis::ModuleConfigSchema()}},
                          .health = health});
  // Holds three problems: a misspelt key, text where a list belongs, and a boolean where 0 or 1
  // belongs.
  WriteUser(R"({"core": {"exclude_users": ["alice"], "excluded_users": "root", "module_enabled": true}})");
  LogCapture logs;
  ASSERT_TRUE(Load());
  // The wrongly typed value still replaces the default list, so the result is an empty list and
  // not the five default users.
  EXPECT_TRUE(store_.GetStringList("core.excluded_users").empty());
  EXPECT_TRUE(logs.Contains("core.exclude_users: unknown key, ignored; the nearest known key is \"excluded_users\""));
  EXPECT_TRUE(logs.Contains("core.excluded_users: must be a list of text, not the text \"root\""));
  EXPECT_TRUE(logs.Contains("core.module_enabled: must be the number 0 or 1, not true; read as off"));
  EXPECT_EQ(health->Status()["problems"].size(), 3u);
  // Problems are kept apart from failures: a file that parses counts as valid even with three of
  // them.
  EXPECT_TRUE(health->Status()["valid"].get<bool>());

  LogCapture again;
  // The second load uses the same loader and health record on an unchanged file. The problems are
  // not logged again, and the status still lists three, not six.
  ConfigStore reloaded;
  ASSERT_TRUE(loader_(reloaded, state_));
  EXPECT_FALSE(again.Contains("unknown key"));
  EXPECT_EQ(health->Status()["problems"].size(), 3u);
}

TEST_F(ConfigLoaderTest, MissingOrBrokenDefaultsStopTheModule) {
  ModuleWorkerState other({.name = "Other"});
  auto missing = loader_(store_, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not load default config: not found  Other");
  // The lookup of the defaults fails before anything is created, so a module without defaults
  // leaves no directory behind.
  EXPECT_FALSE(fs::exists(tmp_ / "config"));

  // Names match exactly.
  ModuleWorkerState lower({.name = "processanalysis"});
  EXPECT_FALSE(loader_(store_, lower));

  // The second argument supplies the default texts in place of the embedded ones. Defaults that do
  // not parse are an error, unlike a broken user file, and must not be written out as one.
  auto brokenLoader = OwnJsonConfigLoaderFn(tmp_.path().string(), {{"ProcessAnalysis", "{not json"}});
  auto broken = brokenLoader(store_, state_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("could not load default config: "));
  EXPECT_FALSE(fs::exists(userFile_));
}

TEST_F(ConfigLoaderTest, UnwritableConfigLocationRunsOnDefaults) {
  LogCapture logs;
  // A file where the variable directory should be: the config directory
  // cannot be made.
  vx::testing::WriteFile(tmp_ / "varfile", "x");
  // A path below a regular file cannot be created by any user, root included, so this does not
  // depend on permission bits. The load still succeeds and only logs the trouble.
  ConfigStore store;
  ASSERT_TRUE(OwnJsonConfigLoaderFn((tmp_ / "varfile").string())(store, state_));
  EXPECT_TRUE(logs.Contains("could not create config directory: "));
  EXPECT_THAT(store.GetStringList("core.process_names"), SizeIs(93));

  // The user file path is a dangling link into a missing directory: the
  // default file cannot be written.
  fs::create_directories(userFile_.parent_path());
  fs::create_symlink(tmp_ / "missing/dir/file.json", userFile_);
  ASSERT_TRUE(Load());
  EXPECT_TRUE(logs.Contains("could not write default config: "));
  EXPECT_EQ(store_.GetInt("core.is_enabled_auditd"), 1);
}

// The cloud layer merged by the module itself after the loader.
class ReloadConfigTest : public ConfigLoaderTest {
 protected:
  // Loads into the state's own store, not store_, because ReloadConfig merges into the former.
  // This also creates the config directory that cloud_ is written to. If the assertion fails,
  // GoogleTest skips the test body.
  void SetUp() override { ASSERT_TRUE(loader_(state_.GetConfig(), state_)); }
  fs::path cloud_ = tmp_ / "config/ProcessAnalysis_config.json";
};

// "core.module_enabled" lands inside the existing "core" object and leaves its other keys alone,
// hence still 93 process names. The entry whose text holds a "!" is dropped, while a key unknown
// to the defaults, "extra", is merged.
TEST_F(ReloadConfigTest, DottedKeysNestAndMarkedEntriesAreDropped) {
  vx::testing::WriteFile(cloud_, R"({"core.module_enabled": 1, "message": "do not use!", "extra": {"n": 2}})");
  ASSERT_TRUE(state_.ReloadConfig(cloud_));
  const ConfigStore& cfg = state_.GetConfig();
  EXPECT_EQ(cfg.GetInt("core.module_enabled"), 1);
  EXPECT_THAT(cfg.GetStringList("core.process_names"), SizeIs(93));
  EXPECT_TRUE(cfg.Get("message").is_null());
  EXPECT_EQ(cfg.GetInt("extra.n"), 2);
}

// Dropping works on whole top-level entries: the "!" in one user name also discards module_enabled
// and process_names beside it, so these stay at 0 and 93. The sibling "other" is still applied.
TEST_F(ReloadConfigTest, OneMarkInsideAnObjectLosesTheWholeObject) {
  vx::testing::WriteFile(cloud_, R"({"core": {"module_enabled": 1, "excluded_users": ["bad!name"],
                                             "process_names": ["/x"]}, "other": 3})");
  ASSERT_TRUE(state_.ReloadConfig(cloud_));
  const ConfigStore& cfg = state_.GetConfig();
  EXPECT_EQ(cfg.GetInt("core.module_enabled"), 0);
  EXPECT_THAT(cfg.GetStringList("core.excluded_users"), SizeIs(5));
  EXPECT_THAT(cfg.GetStringList("core.process_names"), SizeIs(93));
  EXPECT_EQ(cfg.GetInt("other"), 3);
}

TEST_F(ReloadConfigTest, FailuresKeepTheStoreAsItWas) {
  // A copy taken before the failures, compared once after all four of them: a missing file, a
  // directory, cut-off JSON and an array.
  const json before = state_.GetConfig().Snapshot();
  const std::string missing = tmp_ / "nope.json";
  auto r = state_.ReloadConfig(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file does not exist: " + missing);

  auto dir = state_.ReloadConfig(tmp_.path());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().message(), StartsWith("error while reading file: "));

  // "[1, 2]" is well-formed JSON but not an object, so it has no keys to merge and is refused like
  // the cut-off text.
  for (const char* bad : {"{\"core\": ", "[1, 2]"}) {
    vx::testing::WriteFile(cloud_, bad);
    auto parse = state_.ReloadConfig(cloud_);
    ASSERT_FALSE(parse) << bad;
    EXPECT_THAT(parse.error().message(), ::testing::Not(StartsWith("error while reading file")));
  }
  EXPECT_EQ(state_.GetConfig().Snapshot(), before);
}

}  // namespace
}  // namespace vx
