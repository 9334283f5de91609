// The Debian build of cpp-httplib is a compiled library; its header must see
// the same feature macros the library was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/rules/rules_updater.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadFile;
using vx::testing::WriteFile;

// These request paths are the keys of the server's replies and hit counts, and are also what the
// updater must append to the base address.
constexpr char kMeta[] = "/process_analysis_rules.meta.json";
constexpr char kRules[] = "/process_analysis_rules.json";
// This has to be a rules file with at least one expression that compiles, because the updater
// checks the download before it installs anything.
constexpr char kRulesBody[] =
    R"j({"rules":[{"name":"php-script","regex":"php\\s+(\\S+\\.php)","action":"extract_path","path_capture_group":1}]})j";

// The rules download server on 127.0.0.1, scripted per path.
class RulesServer {
 public:
  // Where a reply hangs: kBeforeHeaders holds back the whole response, kMidBody sends half the
  // body first, so a time limit can be tested both before and during a transfer.
  enum class Stall { kNone, kBeforeHeaders, kMidBody };
  struct Reply {
    int status = 200;
    std::string body;
    Stall stall = Stall::kNone;
  };

  RulesServer() {
    server_.Get(R"(/process_analysis_rules(\.meta)?\.json)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Reply reply;
                  {
                    // The lock covers only the bookkeeping and the copy of the reply.
                    // WaitForRelease takes the same non-recursive mutex, so calling it with the
                    // lock still held would deadlock, and Set and Hits have to stay usable while a
                    // reply is held.
                    std::lock_guard lock(mu_);
                    ++hits_[req.path];
                    reply = replies_[req.path];
                  }
                  if (reply.stall == Stall::kBeforeHeaders) WaitForRelease();
                  res.status = reply.status;
                  if (reply.stall != Stall::kMidBody) {
                    res.set_content(reply.body, "application/json");
                    return;
                  }
                  // The provider runs after this handler has returned, so it keeps its own copy of
                  // the body. The call at offset 0 sends the first half; the next one has a larger
                  // offset, waits, and ends the response without sending the rest.
                  res.set_chunked_content_provider("application/json",
                                                   [this, body = reply.body](size_t offset, httplib::DataSink& sink) {
                                                     if (offset == 0) return sink.write(body.data(), body.size() / 2);
                                                     WaitForRelease();
                                                     sink.done();
                                                     return true;
                                                   });
                });
    // Binding happens before the thread starts, so the port is known and url() is complete once
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Held handlers are released first, as stopping and joining could otherwise take until their
  // wait runs out. The join has to come before the members go, because the thread uses server_ and
  // destroying a joinable std::thread terminates the program.
  ~RulesServer() {
    Release();
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Counts requests whatever status was answered; a path not yet requested gives 0.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // The flag is never reset, so after this call stalled replies no longer wait. Setting it under
  // the lock keeps a waiter from missing the wake-up between its check and its sleep.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // The limit of 20 seconds lets the server shut down even if nobody calls Release, and is far
  // longer than the time limit the stall test gives the updater.
  void WaitForRelease() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  std::map<std::string, int> hits_;       // guarded by mu_
  bool released_ = false;                 // guarded by mu_
};

// The version is the same in every meta file, so only created_at can make one newer than another.
std::string MetaJson(const std::string& createdAt) {
  return R"j({"created_at": ")j" + createdAt + R"j(", "version": "42"})j";
}

// Gives each test its own server, download directory and target directory. SetUp publishes a valid
// pair of files but creates only tmp_, so a test starts without installed rules unless it calls
// Install.
class RulesUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    server_.Set(kMeta, {200, MetaJson("2024-05-01T10:00:00Z")});
    server_.Set(kRules, {200, kRulesBody});
  }
  // Runs after each test, so failed, refused and timed-out updates are also held to removing their
  // downloads.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_)) << "a rules_* download file was left behind"; }

  // On the heap: ThreadSanitizer would otherwise take the lock of an updater
  // and a later LogCapture's lock at the same stack address for one mutex.
  std::unique_ptr<RulesUpdater> Updater(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_unique<RulesUpdater>(target_.string(), RulesUpdaterOptions{server_.url(), timeout, tmp_.string()});
  }
  // Puts an installed pair in place, overwriting what an earlier case in the same test left there.
  void Install(const std::string& meta, const std::string& rules) {
    fs::create_directories(target_);
    WriteFile(target_ / "rules.meta.json", meta);
    WriteFile(target_ / "rules.json", rules);
  }
  void ExpectInstalled(const std::string& meta, const std::string& rules) {
    EXPECT_EQ(ReadFile(target_ / "rules.meta.json"), meta);
    EXPECT_EQ(ReadFile(target_ / "rules.json"), rules);
  }

  // Members are initialized in the order of declaration, so dir_ must stay ahead of the two paths
  // built from it.
  vx::testing::TempDir dir_;
  fs::path target_ = dir_ / "ProcessAnalysis";
  fs::path tmp_ = dir_ / "tmp";
  RulesServer server_;
};

TEST_F(RulesUpdaterTest, FirstRunInstallsBothFiles) {
  vx::testing::LogCapture logs;
  // The target directory does not exist yet, so the updater has to create it, and with no local
  // meta file any valid published one counts as newer.
  auto updater = Updater();
  EXPECT_EQ(updater->MetaURL, server_.url() + "/process_analysis_rules.meta.json");
  EXPECT_EQ(updater->SignatureURL, server_.url() + "/process_analysis_rules.json");
  auto updated = updater->Update();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(*updated);
  ExpectInstalled(MetaJson("2024-05-01T10:00:00Z"), kRulesBody);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(logs.Contains("Newer rules meta found, starting update process."));
  // The version in the log is the created_at time, not the meta file's "version" field.
  EXPECT_TRUE(logs.Contains("Rules updated successfully to version 2024-05-01T10:00:00Z."));
}

TEST_F(RulesUpdaterTest, OnlyAStrictlyNewerInstantUpdates) {
  struct Case {
    std::string local, published;
    bool update;
    std::string version;
  };
  // Times are compared as instants, not as text. For example, 12:00:01+03:00 is 09:00:01 UTC and
  // so older than 12:00:00+02:00, which is 10:00 UTC, while 08:30:00-01:45 is 10:15 UTC and so
  // newer than 10:00:00Z. Half a second is enough to update, though the logged version leaves the
  // fraction out.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", false, ""},
      {"2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00", false, ""},       // the same instant
      {"2024-05-01T12:00:00+02:00", "2024-05-01T12:00:01+03:00", false, ""},  // later text, earlier instant
      {"2024-05-01T10:00:00Z", "2024-05-01T09:00:00Z", false, ""},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.5Z", true, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T08:30:00-01:45", true, "2024-05-01T08:30:00-01:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.published);
    Install(MetaJson(c.local), "old rules");
    server_.Set(kMeta, {200, MetaJson(c.published)});
    // The server and its counts live through all the cases, so the check needs the count from
    // before this update.
    const int rulesHits = server_.Hits(kRules);
    vx::testing::LogCapture logs;
    auto updated = Updater()->Update();
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, c.update);
    if (c.update) {
      ExpectInstalled(MetaJson(c.published), kRulesBody);
      EXPECT_TRUE(logs.Contains("Rules updated successfully to version " + c.version + "."));
    } else {
      // Nothing touched, nothing said, the rules not even fetched.
      ExpectInstalled(MetaJson(c.local), "old rules");
      EXPECT_TRUE(logs.messages().empty());
      EXPECT_EQ(server_.Hits(kRules), rulesHits);
    }
  }
}

TEST_F(RulesUpdaterTest, AnUnreadableLocalMetaFileNeverBlocksAnUpdate) {
  Install("{broken", "old rules");
  vx::testing::LogCapture logs;
  auto updated = Updater()->Update();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(*updated);
  bool warned = false;
  for (const auto& e : logs.entries()) {
    // A successful update logs other messages too, so the entries are searched for one with both
    // the right severity and the right start.
    warned |= e.severity == google::GLOG_WARNING &&
              e.message.starts_with("Failed to read existing meta file " + (target_ / "rules.meta.json").string() +
                                    ", proceeding with update: ");
  }
  EXPECT_TRUE(warned);
  ExpectInstalled(MetaJson("2024-05-01T10:00:00Z"), kRulesBody);
}

TEST_F(RulesUpdaterTest, AnUnusablePublishedMetaFileChangesNothing) {
  // The 404 reply carries a valid meta file newer than the installed one, so only the check of the
  // HTTP status can stop it.
  const std::vector<std::pair<RulesServer::Reply, std::string>> cases = {
      {{200, R"j({"version": "42"})j"}, "missing created_at field"},
      {{200, R"j({"created_at": ""})j"}, "missing created_at field"},
      {{200, R"j({"created_at": "2024-05-01 10:00:00"})j"}, "parsing time"},
      {{200, "<html>oops</html>"}, ""},
      {{404, MetaJson("2030-01-01T00:00:00Z")}, "unexpected HTTP status 404"},
  };
  for (const auto& [reply, cause] : cases) {
    SCOPED_TRACE(reply.body);
    Install(MetaJson("2024-01-01T00:00:00Z"), "old rules");
    server_.Set(kMeta, reply);
    auto updated = Updater()->Update();
    ASSERT_FALSE(updated);
    const std::string& msg = updated.error().message();
    if (reply.status == 200) {
      // The rest of the temporary file's name differs from run to run, so the comparison ends at
      // its prefix.
      EXPECT_THAT(msg, ::testing::StartsWith("failed to read new meta file " + tmp_.string() + "/rules_"));
    } else {
      EXPECT_THAT(msg, ::testing::StartsWith("failed to download meta file from " + server_.url() + kMeta + ": "));
    }
    // The outer message says which step failed; root() gives the innermost error, which holds the
    // cause.
    EXPECT_THAT(updated.error().root().message(), ::testing::HasSubstr(cause));
    ExpectInstalled(MetaJson("2024-01-01T00:00:00Z"), "old rules");
  }
}

// The rules file is fetched and checked before anything is installed, so a
// failed download leaves the old pair and the next run tries again.
TEST_F(RulesUpdaterTest, AFailedRulesDownloadKeepsTheOldPairAndIsRetried) {
  // The 500 reply has a valid body, so its status alone must refuse it. The last body is valid
  // JSON of the right shape, but RE2 has no look-behind, which leaves it without a usable rule.
  const std::vector<std::pair<RulesServer::Reply, std::string>> cases = {
      {{404, "not found"}, "failed to download signature file: "},
      {{500, kRulesBody}, "failed to download signature file: "},
      {{200, "<html>maintenance</html>"}, "is not a valid rules file"},
      {{200, R"j({"rules":[{"name":"x","regex":"(?<!a)b"}]})j"}, "no valid validation rules could be loaded/compiled"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(reply.body);
    Install(MetaJson("2024-01-01T00:00:00Z"), "old rules");
    server_.Set(kRules, reply);
    vx::testing::LogCapture logs;
    auto updated = Updater()->Update();
    ASSERT_FALSE(updated);
    EXPECT_THAT(updated.error().message(), ::testing::HasSubstr(error));
    ExpectInstalled(MetaJson("2024-01-01T00:00:00Z"), "old rules");
  }
  // The retry works only because the old meta file stayed. Had the new one been installed without
  // its rules, both dates would now be equal and the updater would see nothing to do.
  server_.Set(kRules, {200, kRulesBody});
  auto updated = Updater()->Update();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(*updated);
  ExpectInstalled(MetaJson("2024-05-01T10:00:00Z"), kRulesBody);
}

TEST_F(RulesUpdaterTest, AStalledServerRunsIntoTheTimeLimit) {
  for (auto stalled : {kMeta, kRules}) {
    SCOPED_TRACE(stalled);
    Install(MetaJson("2024-01-01T00:00:00Z"), "old rules");
    // The meta file stalls before its headers and the rules file halfway through its body, so both
    // downloads and both phases of a transfer meet the limit.
    server_.Set(stalled,
                {200, stalled == std::string(kMeta) ? MetaJson("2030-01-01T00:00:00Z") : kRulesBody,
                 stalled == std::string(kMeta) ? RulesServer::Stall::kBeforeHeaders : RulesServer::Stall::kMidBody});
    const auto start = std::chrono::steady_clock::now();
    auto updated = Updater(std::chrono::milliseconds(300))->Update();
    // The bound lies between the updater's limit of 300 ms and the server's hold of 20 seconds, so
    // passing it shows that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(updated);
    EXPECT_THAT(updated.error().message(), ::testing::HasSubstr("timed out"));
    ExpectInstalled(MetaJson("2024-01-01T00:00:00Z"), "old rules");
    // Restores a normal reply, without which the second round would stall on the meta file and
    // never reach the rules file.
    server_.Set(stalled, {200, stalled == std::string(kMeta) ? MetaJson("2024-05-01T10:00:00Z") : kRulesBody});
  }
  server_.Release();
}

TEST_F(RulesUpdaterTest, NewRulesUpdaterRunsOneUpdateAndLogsTheOutcome) {
  {
    vx::testing::LogCapture logs;
    auto updater = NewRulesUpdater(target_.string(), {server_.url(), std::chrono::seconds(10), tmp_.string()});
    ASSERT_NE(updater, nullptr);
    EXPECT_TRUE(logs.Contains("Rules updated successfully during initialization."));
  }
  vx::testing::LogCapture logs;
  // Nothing is expected to listen on port 1, so the first update fails. The updater is returned
  // all the same: a failed start is logged as an error, not passed to the caller.
  auto updater = NewRulesUpdater(target_.string(), {"http://127.0.0.1:1", std::chrono::seconds(10), tmp_.string()});
  ASSERT_NE(updater, nullptr);
  bool logged = false;
  for (const auto& e : logs.entries()) {
    logged |= e.severity == google::GLOG_ERROR && e.message.starts_with("Initial rules update failed: ");
  }
  EXPECT_TRUE(logged);
}

TEST(RulesUpdaterFilesTest, CopyFileRewritesTheDestinationInPlace) {
  vx::testing::TempDir dir;
  WriteFile(dir / "src", "new content");
  // The old content is longer than the new (25 bytes against 11), so leftovers would show if the
  // file were not truncated.
  WriteFile(dir / "dst", "a much longer old content");
  struct stat before{}, after{};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &before), 0);
  ASSERT_TRUE(RulesUpdater::copyFile((dir / "src").string(), (dir / "dst").string()));
  ASSERT_EQ(::stat((dir / "dst").c_str(), &after), 0);
  // An unchanged inode number shows that the file itself was rewritten and not replaced by a
  // rename.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(dir / "dst"), "new content");
  ASSERT_TRUE(RulesUpdater::copyFile((dir / "src").string(), (dir / "fresh").string()));
  EXPECT_EQ(ReadFile(dir / "fresh"), "new content");
  EXPECT_FALSE(RulesUpdater::copyFile((dir / "missing").string(), (dir / "x").string()));
}

TEST_F(RulesUpdaterTest, LinksPlantedAtTheRulesFilesAreNotWrittenThrough) {
  // The installed date is older than the published one, so there is an update to attempt.
  Install(MetaJson("2020-01-01T00:00:00Z"), "old rules");
  const fs::path victim = dir_ / "victim";
  WriteFile(victim, "precious");
  for (const char* name : {"rules.json", "rules.meta.json"}) {
    fs::remove(target_ / name);
    fs::create_symlink(victim, target_ / name);
    auto updated = Updater()->Update();
    // Either an error or a result of false will do; what must not happen is a reported success.
    EXPECT_FALSE(updated && *updated) << name;
    EXPECT_EQ(ReadFile(victim), "precious") << name;
    // Removes the link, not the file it points to, and puts a regular file back so that the next
    // round tests the other name alone.
    fs::remove(target_ / name);
    WriteFile(target_ / name, std::string(name) == "rules.json" ? "old rules" : MetaJson("2020-01-01T00:00:00Z"));
  }
}

TEST(Rfc3339Test, ParsesInstantsAndFormatsInTheirZone) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    bool ok;
    int64_t unixSeconds;
    std::string formatted;
  };
  // An offset is subtracted to reach UTC: 00:30 at -01:00 is 01:30 UTC, or 1714527000. Formatting
  // keeps the offset that was parsed but drops fractions and writes +00:00 as Z. February 29 is
  // accepted in 2024, a leap year, and refused in 2023.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", true, 1714557600, "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02:00", true, 1714557600, "2024-05-01T12:00:00+02:00"},
      {"2024-05-01T10:00:00.999999999Z", true, 1714557600, "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:30:00-01:00", true, 1714527000, "2024-05-01T00:30:00-01:00"},
      {"2024-05-01T10:00:00+00:00", true, 1714557600, "2024-05-01T10:00:00Z"},
      {"2024-02-29T00:00:00Z", true, 1709164800, "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", false, 0, ""},
      {"2024-05-01T24:00:00Z", false, 0, ""},
      {"2024-05-01T10:00:00", false, 0, ""},
      {"2024-05-01 10:00:00Z", false, 0, ""},
      {"2024-05-01T10:00:00.Z", false, 0, ""},
      {"2024-05-01T10:00:00Zjunk", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    // Rounding down means .999999999 still belongs to the second it started in.
    EXPECT_EQ(floor<seconds>(t->instant).time_since_epoch().count(), c.unixSeconds);
    EXPECT_EQ(FormatRfc3339(*t), c.formatted);
  }
}

}  // namespace
}  // namespace vx::processanalysis
