/*
 * Runs the message queue manager against a real Redis server in a temporary directory, while
 * package tools are answered from a table. Each test writes a configuration, starts, restarts or
 * resets the queue through the manager, then compares four views of the result: configuration
 * file, password file, process list and captured log. Redis counts as started before its socket
 * and pid file exist, so tests that disturb a running queue first wait for those files. The last
 * tests call the password parsing, rewriting and generating steps directly, with no server
 * running.
 */
#include "pkg/supervision/mq_manager.h"

#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/common/files.h"
#include "pkg/supervision/service_fixture.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PackageToolsRunner;
using testing::ReadFile;
using testing::RedisSetup;

// Members are destroyed in reverse order of declaration, so `reaper` kills leftover servers while
// `tmp` still exists. `redis` takes its paths from `tmp` and must therefore stay below it.
class MqManagerTest : public ::testing::Test {
 protected:
  MqManagerTest() : redis(tmp.path()) {
    // The process name is the path "<tmp>/mq/", so the pattern covers the queue and the stray
    // server of this test without touching a Redis elsewhere on the machine.
    reaper.patterns.push_back(redis.ProcessName());
    (void)container.RegisterDependency("PackageManager", std::string("apt"));
    // With an entry in the table dpkg-query succeeds, so a start goes straight on without apt-get.
    // Tests about installing use a runner of their own that lacks this entry.
    runner.SetInstalled(redis.ProcessName(), "1.0.3");
  }

  // Options come by value, so a test can alter a copy of redis.Options() before the manager is
  // built.
  std::shared_ptr<MqManager> Manager(MqManagerOptions o) { return NewMqManager(std::move(o), runner, container); }
  std::shared_ptr<MqManager> Manager() { return Manager(redis.Options()); }

  // Reads the first requirepass value anywhere in the file, markers or not. Without a match `pw`
  // stays empty, which no expected password equals.
  [[nodiscard]] std::string ConfPassword() const {
    std::string pw;
    RE2::PartialMatch(ReadFile(redis.Conf()), R"(requirepass (\S+))", &pw);
    return pw;
  }
  // The password file holds an encoded form. When decoding fails the marker text is returned, so a
  // comparison fails with a readable value instead of dereferencing an error.
  [[nodiscard]] std::string FilePassword() const {
    auto pw = DecodeObscured(ReadFile(redis.PasswordFile()));
    return pw ? *pw : "<undecodable>";
  }

  testing::TempDir tmp;
  testing::ProcessReaper reaper;
  RedisSetup redis;
  PackageToolsRunner runner;
  Container container;
  LogCapture log;
};

// Follows the whole first start: the placeholder is replaced in the configuration, published to
// the password file, and only then does the server load it.
TEST_F(MqManagerTest, StoppedQueueWithPlaceholderGetsNewPasswordAndAcceptsIt) {
  redis.WriteConf("changeme");
  auto mq = Manager();

  ASSERT_TRUE(mq->StartService());

  const std::string pw = ConfPassword();
  EXPECT_TRUE(RE2::FullMatch(pw, "[a-zA-Z0-9]{8}")) << pw;
  EXPECT_NE(pw, "changeme");
  // The file must hold the ProcessToken form, not the plain password; FilePassword() undoes it
  // with DecodeObscured.
  EXPECT_EQ(ReadFile(redis.PasswordFile()), ProcessToken(pw));
  // Both files give the password away, so both must be readable and writable by their owner alone.
  EXPECT_EQ(testing::FileMode(redis.PasswordFile()), 0600);
  EXPECT_EQ(testing::FileMode(redis.Conf()), 0600);
  // The rest of the configuration is left as it was.
  EXPECT_EQ(ReadFile(redis.Conf()),
            redis.ConfText("# Redis password start\nrequirepass " + pw + "\n# Redis password end"));

  // CountCalls compares the entire argument list, so an extra or reordered argument makes this 0.
  EXPECT_EQ(runner.CountCalls({testing::kRedisServer, redis.Conf().string(), "--daemonize", "yes"}), 1);
  EXPECT_EQ(testing::Pgrep(redis.ProcessName()).size(), 1u);
  EXPECT_THAT(redis.Cli(pw, {"PING"}), HasSubstr("PONG"));
  // Rejecting the placeholder shows that the server read the rewritten file and not the earlier
  // contents.
  EXPECT_THAT(redis.Cli("changeme", {"PING"}), ::testing::Not(HasSubstr("PONG")));

  EXPECT_TRUE(log.Contains("🚀 Starting " + redis.ProcessName()));
  EXPECT_TRUE(log.Contains("✅ " + redis.ProcessName() + " started successfully"));
  // Goes over every captured message, since a password in a single log line would already expose
  // it.
  for (const auto& m : log.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr(pw)));
}

TEST_F(MqManagerTest, StoppedQueueWithRealPasswordKeepsItAndRepublishesIt) {
  redis.WriteConf("Kept4Pw9");
  const std::string before = ReadFile(redis.Conf());
  // Old contents show that the file is really rewritten; without them a start that only fills in a
  // missing file would pass too.
  testing::WriteFile(redis.PasswordFile(), "stale");
  auto mq = Manager();

  ASSERT_TRUE(mq->StartService());

  // Compares the full text, so even a rewrite with the same password but other spacing would be
  // noticed.
  EXPECT_EQ(ReadFile(redis.Conf()), before);
  EXPECT_EQ(FilePassword(), "Kept4Pw9");
  EXPECT_EQ(testing::FileMode(redis.PasswordFile()), 0600);
  EXPECT_THAT(redis.Cli("Kept4Pw9", {"PING"}), HasSubstr("PONG"));
}

TEST_F(MqManagerTest, PlaceholderIsASetting) {
  redis.WriteConf("changeme");
  auto o = redis.Options();
  // Only the configured value triggers a new password. The usual "changeme" then counts as a real
  // one and is published as it stands.
  o.PlaceholderPassword = "shipping";
  auto mq = Manager(o);
  ASSERT_TRUE(mq->GeneratePassword());
  // "changeme" is no placeholder here: it is kept.
  EXPECT_EQ(ConfPassword(), "changeme");
  EXPECT_EQ(FilePassword(), "changeme");

  // The same manager is used again, so GeneratePassword must read the configuration anew on each
  // call and not remember the first result.
  redis.WriteConf("shipping");
  ASSERT_TRUE(mq->GeneratePassword());
  EXPECT_NE(ConfPassword(), "shipping");
  EXPECT_EQ(FilePassword(), ConfPassword());
}

TEST_F(MqManagerTest, RunningHealthyQueueKeepsItsPassword) {
  redis.WriteConf("changeme");
  auto mq = Manager();
  ASSERT_TRUE(mq->StartService());
  const std::string conf = ReadFile(redis.Conf());
  const auto pids = testing::Pgrep(redis.ProcessName());
  // This text is not a valid published password. If it survives the second start, that start did
  // not go through password publishing again.
  testing::WriteFile(redis.PasswordFile(), "untouched");
  // Healthy only once it has made its socket.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(redis.Socket()); }));

  ASSERT_TRUE(mq->StartService());

  EXPECT_TRUE(log.Contains("✅ " + redis.ProcessName() + " is already running"));
  EXPECT_EQ(ReadFile(redis.PasswordFile()), "untouched");
  EXPECT_EQ(ReadFile(redis.Conf()), conf);
  // Equal process IDs show the server was left alone; a restart would give a new one.
  EXPECT_EQ(testing::Pgrep(redis.ProcessName()), pids);
}

TEST_F(MqManagerTest, RunningQueueWithoutSocketIsRestarted) {
  redis.WriteConf("changeme");
  auto mq = Manager();
  ASSERT_TRUE(mq->StartService());
  const std::string pw = ConfPassword();
  const auto before = testing::Pgrep(redis.ProcessName());
  ASSERT_EQ(before.size(), 1u);
  // The queue counts as started before it has made its socket; removing it
  // earlier would only race its creation.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(redis.Socket()); }));
  // Deleting the file does not end the server. The process stays listed but can't be reached by
  // its path, which is the state "running but not healthy".
  fs::remove(redis.Socket());

  ASSERT_TRUE(mq->StartService());

  EXPECT_TRUE(log.Contains("🚨 " + redis.ProcessName() + " is running but not healthy! Restarting in 5 seconds."));
  EXPECT_TRUE(log.Contains("🛑 Stopping " + redis.ProcessName() + "..."));
  const auto after = testing::Pgrep(redis.ProcessName());
  ASSERT_EQ(after.size(), 1u);
  // A new process ID proves a real restart, not just a socket that came back.
  EXPECT_NE(after, before);
  EXPECT_TRUE(fs::exists(redis.Socket()));
  // The restarted queue keeps the password it was given.
  EXPECT_EQ(ConfPassword(), pw);
  EXPECT_THAT(redis.Cli(pw, {"PING"}), HasSubstr("PONG"));
}

// Two kinds of failure in a row: a missing socket raises the failure count to 1, then a stray
// server leads to a restart that brings the count back to 0.
TEST_F(MqManagerTest, StrayServerMakesTheHealthCheckRestartTheQueue) {
  redis.WriteConf("changeme");
  auto mq = Manager();
  auto& s = mq->Supervisor();
  ASSERT_TRUE(mq->StartService());
  // The queue writes its pid file after its socket: without it, its own
  // process would count as a stray one.
  auto ready = [&] {
    std::error_code ec;
    const auto size = fs::file_size(redis.Pid(), ec);
    return fs::exists(redis.Socket()) && !ec && size > 0;
  };
  ASSERT_TRUE(testing::WaitUntil(ready));
  // One failed check first: the queue without its socket, which that check restarts.
  fs::remove(redis.Socket());
  s.CheckHealth();
  ASSERT_EQ(s.FailureCount(), 1);
  int recovered = 0;
  // Subscribed after the first repair, so the count of 1 below belongs to the restart caused by
  // the stray server alone.
  s.Subscribe("recovered", [&] { ++recovered; });
  ASSERT_TRUE(testing::WaitUntil(ready));
  const auto own = testing::Pgrep(redis.ProcessName());
  redis.StartRogue();
  // Two matches are the queue and the stray server, whose configuration path also lies under
  // "<tmp>/mq/".
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Pgrep(redis.ProcessName()).size() == 2; }));

  s.CheckHealth();

  EXPECT_TRUE(log.Contains("🚨 There are [1] rogue " + redis.ProcessName() + " processes, restarting service..."));
  EXPECT_EQ(recovered, 1);
  EXPECT_EQ(s.FailureCount(), 0);
  // The killed servers may take a moment to go on a loaded machine.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Pgrep(redis.ProcessName()).size() == 1; }));
  const auto now = testing::Pgrep(redis.ProcessName());
  ASSERT_EQ(now.size(), 1u);
  // The queue's own process is replaced as well: the restart stops all matching processes, not
  // just the stray one.
  EXPECT_NE(now, own);
  // Redis removes its Unix socket file on an orderly shutdown but can't do so after SIGKILL, so
  // the missing file shows that the stray server was asked to end first.
  EXPECT_FALSE(fs::exists(redis.dir / "rogue.sock"));
  EXPECT_THAT(redis.Cli(ConfPassword(), {"PING"}), HasSubstr("PONG"));
}

TEST_F(MqManagerTest, FailingRandomSourceStartsNothing) {
  redis.WriteConf("changeme");
  const std::string conf = ReadFile(redis.Conf());
  auto o = redis.Options();
  // Stands in for the random source and fails on the first byte, before a password can exist.
  o.randomByte = []() -> Result<uint8_t> { return Fail("no entropy"); };
  auto mq = Manager(o);

  EXPECT_FALSE(mq->StartService());

  // A failed start must leave nothing half done: the placeholder stays, no password file appears
  // and no server runs with a password nobody chose.
  EXPECT_EQ(ReadFile(redis.Conf()), conf);
  EXPECT_FALSE(fs::exists(redis.PasswordFile()));
  EXPECT_TRUE(testing::Pgrep(redis.ProcessName()).empty());
  EXPECT_TRUE(log.Contains("no entropy"));
}

TEST_F(MqManagerTest, PackageInstalledOnFirstStartRunsWithTheNewPassword) {
  // Nothing installed and no configuration file yet; the package brings
  // one holding the placeholder.
  MqManagerOptions o = redis.Options();
  PackageToolsRunner tools;
  // The callback plays the package's own files being unpacked. It runs while the runner holds its
  // lock, so it must not call back into `tools`.
  tools.SetInstallable(true, "1.0.3", [&](const std::string&) {
    testing::WriteFile(redis.Conf(),
                       redis.ConfText("# Redis password start\nrequirepass changeme\n# Redis password end"));
  });
  auto mq = NewMqManager(o, tools, container);

  ASSERT_TRUE(mq->StartService());

  // The two dpkg options settle conflicts over configuration files without a prompt, keeping the
  // existing file where there is no default answer; an unattended install would otherwise stop and
  // ask.
  EXPECT_EQ(tools.CountCalls({"apt-get", "install", "-o", "Dpkg::Options::=--force-confdef", "-o",
                              "Dpkg::Options::=--force-confold", "-y", redis.ProcessName()}),
            1);
  const std::string pw = ConfPassword();
  // The installed file brought the placeholder, so the password step has to come after the
  // install, or the server would run with "changeme".
  ASSERT_NE(pw, "changeme");
  EXPECT_EQ(FilePassword(), pw);
  EXPECT_THAT(redis.Cli(pw, {"PING"}), HasSubstr("PONG"));
}

TEST_F(MqManagerTest, FailedInstallStartsNothing) {
  redis.WriteConf("changeme");
  PackageToolsRunner tools;
  // apt-get now exits with 100. The configuration is already in place, so the failed install is
  // the only thing that can hold the start back.
  tools.SetInstallable(false, "");
  auto mq = NewMqManager(redis.Options(), tools, container);

  EXPECT_FALSE(mq->StartService());
  EXPECT_TRUE(log.Contains("Error: Error installing " + redis.ProcessName() + " package: "));
  EXPECT_TRUE(testing::Pgrep(redis.ProcessName()).empty());
}

TEST_F(MqManagerTest, ResetRemovesTheDataOnlyWhileTheQueueIsStoppedThenStartsIt) {
  redis.WriteConf("changeme");
  auto mq = Manager();
  ASSERT_TRUE(mq->StartService());
  // Up once it has made its socket (it counts as started a moment before).
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(redis.Socket()); }));
  const auto before = testing::Pgrep(redis.ProcessName());
  // The configuration has snapshots turned off, so Redis does not write this file itself and its
  // absence later means the directory was cleared.
  testing::WriteFile(redis.dir / "lib" / "dump.rdb", "data");
  // An unusual mode, so that a directory recreated with default permissions is told apart from one
  // restored as it was.
  fs::permissions(redis.dir / "lib", fs::perms(0750));

  mq->Reset();

  const auto msgs = log.messages();
  // Index of the first message holding `needle` after message `from`.
  auto at = [&](const std::string& needle, long from) {
    return std::find_if(msgs.begin() + from + 1, msgs.end(),
                        [&](const std::string& m) { return m.find(needle) != m.npos; }) -
           msgs.begin();
  };
  const auto reset = at("🔄 Resetting " + redis.ProcessName() + "...", -1);
  const auto stopped = at("✅ " + redis.ProcessName() + " stopped successfully.", reset);
  const auto deleted = at("✅ Successfully deleted directory: " + (redis.dir / "lib").string(), reset);
  // The first start logged the same text, so the search has to begin after the reset message to
  // find the second one.
  const auto started = at("✅ " + redis.ProcessName() + " started successfully", reset);
  // Together with the ordering checks below, reset < stopped < deleted < started < size, this also
  // proves that every message was found.
  ASSERT_LT(started, static_cast<long>(msgs.size()));
  EXPECT_LT(reset, stopped);
  EXPECT_LT(stopped, deleted);
  EXPECT_LT(deleted, started);
  // The data is gone; the directory is back, empty and as it was, and the queue runs.
  EXPECT_FALSE(fs::exists(redis.dir / "lib" / "dump.rdb"));
  EXPECT_EQ(fs::status(redis.dir / "lib").permissions(), fs::perms(0750));
  const auto after = testing::Pgrep(redis.ProcessName());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  EXPECT_THAT(redis.Cli(ConfPassword(), {"PING"}), HasSubstr("PONG"));
}

TEST_F(MqManagerTest, PasswordBlockParsing) {
  struct Case {
    std::string conf;
    std::string want;  // "" means an error
  };
  // Blank lines, indentation and tabs around the value are accepted, and the first of two blocks
  // wins. A requirepass outside the markers doesn't count. In the last case the value is missing,
  // and the "#" of the next line must not be taken for it.
  const std::vector<Case> cases = {
      {"# Redis password start\nrequirepass abc\n# Redis password end\n", "abc"},
      {"x\n# Redis password start\n\n  requirepass \t Ab9  \n# Redis password end\ny", "Ab9"},
      {"# Redis password start\nrequirepass one\n# Redis password end\n"
       "# Redis password start\nrequirepass two\n# Redis password end\n",
       "one"},
      {"requirepass nomarkers\n", ""},
      {"# Redis password start\nrequirepass\n# Redis password end\n", ""},
  };
  auto mq = Manager();
  for (const auto& c : cases) {
    testing::WriteFile(redis.Conf(), c.conf);
    auto pw = mq->GetPasswordFromConfFile();
    if (c.want.empty()) {
      ASSERT_FALSE(pw) << c.conf;
      EXPECT_EQ(pw.error().message(), "Error: No password found in " + redis.Conf().string());
    } else {
      ASSERT_TRUE(pw) << c.conf;
      EXPECT_EQ(*pw, c.want);
    }
  }
  fs::remove(redis.Conf());
  auto missing = mq->GetPasswordFromConfFile();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("Error: file does not exist"));
  ASSERT_NE(missing.error().cause(), nullptr);
}

TEST_F(MqManagerTest, PasswordChangeRewritesEveryBlockAndNothingElse) {
  auto mq = Manager();
  // The second block is squeezed onto one line; rewriting brings it into the same three-line form
  // as the first, while "a" and "b" keep their places.
  testing::WriteFile(redis.Conf(),
                     "a\n# Redis password start\nrequirepass old\n# Redis password end\nb\n"
                     "# Redis password start requirepass x # Redis password end\n");
  ASSERT_TRUE(mq->passwordChangeInConfFile("N3w"));
  EXPECT_EQ(ReadFile(redis.Conf()),
            "a\n# Redis password start\nrequirepass N3w\n# Redis password end\nb\n"
            "# Redis password start\nrequirepass N3w\n# Redis password end\n");

  testing::WriteFile(redis.Conf(), "no block\n");
  // A file without a block is no error: the call succeeds and changes nothing.
  ASSERT_TRUE(mq->passwordChangeInConfFile("N3w"));
  EXPECT_EQ(ReadFile(redis.Conf()), "no block\n");

  fs::remove(redis.Conf());
  // A missing file is an error, and the failed call must not leave a new file behind.
  EXPECT_FALSE(mq->passwordChangeInConfFile("N3w"));
  EXPECT_FALSE(fs::exists(redis.Conf()));
}

TEST_F(MqManagerTest, RandomPasswordMapsBytesOntoLettersAndDigits) {
  // Bytes index the 62 characters a-z, A-Z, 1-9, 0: 0 and 25 give "a" and "z", 26 and 51 "A" and
  // "Z", 52 "1", 60 "9", 61 "0", and 62 wraps round to "a".
  std::deque<uint8_t> bytes = {0, 25, 26, 51, 52, 60, 61, 62};
  auto o = redis.Options();
  o.randomByte = [&]() -> Result<uint8_t> {
    // The queue holds exactly eight bytes, one per character; front() on an empty deque is
    // undefined, so a longer password needs more entries.
    const uint8_t b = bytes.front();
    bytes.pop_front();
    return b;
  };
  auto mq = Manager(o);
  auto pw = mq->randomPassword();
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "azAZ190a");

  auto real = Manager();
  // Repeats with the default random source, because a wrong length or a character outside the set
  // might show up only now and then.
  for (int i = 0; i < 200; ++i) {
    auto p = real->randomPassword();
    ASSERT_TRUE(p);
    ASSERT_TRUE(RE2::FullMatch(*p, "[a-zA-Z0-9]{8}")) << *p;
  }
}

}  // namespace
}  // namespace vx
