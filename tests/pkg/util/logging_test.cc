#include "pkg/util/logging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <csignal>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/test_util.h"

namespace vx::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(FormatLine, Layout) {
  std::tm t{};
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  EXPECT_EQ(FormatLine(google::GLOG_INFO, t, 123456, 1234, "file.cc", 42, "message"),
            "I0501 10:20:30.123456    1234 file.cc:42] message\n");
  EXPECT_EQ(FormatLine(google::GLOG_ERROR, t, 7, 1234567, "a.cc", 1, "ends\n"),
            "E0501 10:20:30.000007 1234567 a.cc:1] ends\n");
  EXPECT_EQ(FormatLine(google::GLOG_WARNING, t, 0, 1, "b.cc", 9, "").substr(0, 1), "W");
}

TEST(EscapeControl, ControlCharactersAreEscapedExceptLayoutBreaks) {
  struct Case {
    std::string in;
    std::vector<size_t> breaks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Killing process [31337] /home/u/a b.php 100% ü", {}, "Killing process [31337] /home/u/a b.php 100% ü"},
      {"cwd /tmp/x\nI0101 00:00:00.000000 1 forged.cc:1] Killed",
       {},
       "cwd /tmp/x\\nI0101 00:00:00.000000 1 forged.cc:1] Killed"},
      {"a\rb\tc\x1b[31md\x7f\x01", {}, "a\\rb\\tc\\x1b[31md\\x7f\\x01"},
      {"title\n{\n  \"k\": \"v\\nw\"\n}", {5, 7}, "title\n{\n  \"k\": \"v\\nw\"\\n}"},
      {"back\\slash stays", {}, "back\\slash stays"},
      // C1 controls as UTF-8 (NEL U+0085, CSI U+009B), a lone 0x9b byte, the
      // line and paragraph separators, and bytes that are no UTF-8 at all.
      {"a\xc2\x85"
       "b\xc2\x9b"
       "31mc\x9b"
       "31md",
       {},
       "a\\xc2\\x85b\\xc2\\x9b31mc\\x9b31md"},
      {"x\xe2\x80\xa8"
       "I0101 forged\xe2\x80\xa9"
       "y",
       {},
       "x\\xe2\\x80\\xa8I0101 forged\\xe2\\x80\\xa9y"},
      {"cut \xe2\x80 end \xff\xc0\xaf", {}, "cut \\xe2\\x80 end \\xff\\xc0\\xaf"},
      // Other text beyond ASCII stays as it is: U+00A0, U+2027, U+2030, an emoji.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xf0\x9f\x9a\x80", {}, "\xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xf0\x9f\x9a\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in, c.breaks), c.want) << c.in;
}

// A sink that formats messages as the daemon's does.
class EscapingSink : public google::LogSink {
 public:
  EscapingSink() { google::AddLogSink(this); }
  ~EscapingSink() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t length) override {
    std::lock_guard lock(mu_);
    lines_.push_back(TakeEscapedMessage(message, length));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(EscapeControl, OnlyLineBreaksTheMessageWritesAsLayoutStayThroughTheLogger) {
  EscapingSink sink;
  const std::string userPath = "/home/u/x\nE0101 00:00:00.000000 1 x.cc:1] forged";
  LOG(INFO) << "Error: while reading " << userPath;
  LOG(INFO) << "Heading:" << kLineBreak << "path [" << userPath << "]" << kLineBreak << "end";
  LOG(INFO) << Layout{"\n=== Report ===\n{\n  \"a\": 1\n}"} << " " << userPath;
  // Nothing recorded is left over for a later message.
  LOG(INFO) << userPath;
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string escaped = "/home/u/x\\nE0101 00:00:00.000000 1 x.cc:1] forged";
  EXPECT_EQ(lines[0], "Error: while reading " + escaped);
  EXPECT_EQ(lines[1], "Heading:\npath [" + escaped + "]\nend");
  EXPECT_EQ(lines[2], "\n=== Report ===\n{\n  \"a\": 1\n} " + escaped);
  EXPECT_EQ(lines[3], escaped);
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

TEST(RotatingFileWriter, RotatesCompressesAndKeepsAtMostSeven) {
  vx::testing::TempDir dir;
  // Atomic: the writer's maintenance thread reads the clock while the test moves it.
  std::atomic<system_clock::time_point> now{system_clock::from_time_t(1714558830) +
                                            std::chrono::milliseconds(123)};  // 2024-05-01T10:20:30.123Z
  RotationOptions o;
  o.file = dir / "process_analysis.log";
  o.max_bytes = 1000;
  {
    RotatingFileWriter w(o, [&] { return now.load(); });
    const std::string line(100, 'x');
    for (int i = 0; i < 120; ++i) {
      ASSERT_TRUE(w.Write(line + std::to_string(i % 10) + "\n"));
      if (i % 10 == 9) now.store(now.load() + std::chrono::seconds(1));
    }
    w.WaitForMaintenance();
  }
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  ASSERT_EQ(names.count("process_analysis.log"), 1u);
  std::vector<std::string> rotated;
  for (auto& n : names) {
    if (n == "process_analysis.log") continue;
    // Two rotations fall in one second of this clock: the second takes the
    // next millisecond rather than the first one's name.
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(process_analysis-2024-05-01T10-2\d-\d\d\.12[34]\.log\.gz)"))) << n;
    rotated.push_back(n);
  }
  EXPECT_EQ(rotated.size(), 7u);
  // Every rotated file is a complete, compressed piece under the size limit.
  for (auto& n : rotated) {
    const std::string text = Gunzip(dir / n);
    EXPECT_GT(text.size(), 0u);
    EXPECT_LE(text.size(), o.max_bytes);
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_LE(fs::file_size(o.file), o.max_bytes);
}

TEST(RotatingFileWriter, FilesAreClosedToOthersAndAnExistingFileIsAppended) {
  vx::testing::TempDir dir;
  RotationOptions o;
  o.file = dir / "x.log";
  o.max_bytes = 8;
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old = umask(077);
  {
    RotatingFileWriter w(o);
    ASSERT_TRUE(w.Write("one\n"));
  }
  umask(old);
  EXPECT_EQ(mode(o.file), 0640u);
  // A file an older release left readable by all is closed when opened, and
  // the file that replaces it at rotation keeps the closed mode.
  ASSERT_EQ(chmod(o.file.c_str(), 0644), 0);
  {
    RotatingFileWriter w(o);
    ASSERT_TRUE(w.Write("two\n"));
    EXPECT_EQ(mode(o.file), 0640u);
    ASSERT_TRUE(w.Write("three\n"));  // rotates
    w.WaitForMaintenance();
  }
  EXPECT_EQ(mode(o.file), 0640u);
  std::string rotated;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path() != o.file) {
      EXPECT_EQ(mode(e.path()), 0640u) << e.path();
      rotated = Gunzip(e.path());
    }
  }
  EXPECT_EQ(rotated, "one\ntwo\n");
  EXPECT_EQ(vx::testing::ReadFile(o.file), "three\n");
}

TEST(RotatingFileWriter, WritesOnlyIntoTheDirectoryItOpened) {
  vx::testing::TempDir tmp;
  fs::create_directory(tmp / "logs");
  fs::create_directory(tmp / "elsewhere");
  RotationOptions o;
  o.file = tmp / "logs/p.log";
  o.max_bytes = 4;
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("abcd"));
  // The directory is moved away and a link to another one put at its name:
  // writing and rotating go on in the directory the writer holds.
  fs::rename(tmp / "logs", tmp / "moved");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "logs");
  ASSERT_TRUE(w.Write("efgh"));
  w.WaitForMaintenance();
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(vx::testing::ReadFile(tmp / "moved/p.log"), "efgh");

  // A link at the directory's name is not opened at all.
  RotationOptions linked;
  linked.file = tmp / "logs/q.log";
  RotatingFileWriter refused(linked);
  EXPECT_FALSE(refused.Write("x\n"));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(RotatingFileWriter, PrunesBackupsOlderThanMaxAge) {
  vx::testing::TempDir dir;
  RotationOptions o;
  o.file = dir / "p.log";
  o.max_bytes = 10;
  std::atomic<system_clock::time_point> now{system_clock::now()};  // read by the maintenance thread
  const auto old = now.load() - std::chrono::hours(24 * 8);
  vx::testing::WriteFile(dir / RotatingFileWriter::BackupName(o.file, old), "old\n");
  vx::testing::WriteFile(dir / "unrelated-2024-05-01T10-20-30.123.log", "keep\n");
  {
    RotatingFileWriter w(o, [&] { return now.load(); });
    ASSERT_TRUE(w.Write("0123456789"));
    now.store(now.load() + std::chrono::seconds(1));
    ASSERT_TRUE(w.Write("0123456789"));  // rotates
    w.WaitForMaintenance();
  }
  EXPECT_FALSE(fs::exists(dir / RotatingFileWriter::BackupName(o.file, old)));
  EXPECT_TRUE(fs::exists(dir / "unrelated-2024-05-01T10-20-30.123.log"));
}

// In a child process (the sink and the file size limit are the whole
// process's): lines logged while the log file cannot be written. Exits 0 when
// they were counted as they should be.
[[noreturn]] void LogPastTheFileSizeLimit(const fs::path& log, int err) {
  // A pipe: the file size limit would cut a file short.
  ::dup2(err, STDERR_FILENO);
  Init("test");
  if (!UseLogFile({.file = log})) std::_Exit(10);
  LOG(INFO) << "before";
  (void)::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(fs::file_size(log)), RLIM_INFINITY};
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  for (int i = 0; i < 5; ++i) LOG(INFO) << "lost " << i;
  const WriteFailures during = LogWriteFailures();
  ::setrlimit(RLIMIT_FSIZE, &none);
  LOG(INFO) << "back";
  const WriteFailures after = LogWriteFailures();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  LOG(INFO) << "lost again";
  const WriteFailures again = LogWriteFailures();
  const bool ok = during.count == 5 && during.failing && !during.lastError.empty() && during.lastAtUnix > 0 &&
                  !after.failing && after.count == 5 && again.count == 6 && again.failing;
  std::_Exit(ok ? 0 : 11);
}

// A log file that cannot be written (here: past the file size limit, as on a
// full disk) is counted and said once on standard error per outage.
TEST(DaemonSink, FailedWritesAreCountedAndSaidOnce) {
  vx::testing::TempDir dir;
  const fs::path log = dir / "process_analysis.log";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) LogPastTheFileSizeLimit(log, err[1]);
  ::close(err[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  EXPECT_EQ(vx::testing::CountOf(said, "Error: cannot write the log file: "), 2) << said;
  const std::string written = vx::testing::ReadFile(log);
  EXPECT_NE(written.find("] back\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("lost"), std::string::npos) << written;
}

TEST(Throttle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
  Throttle t("throttle_test", std::chrono::seconds(60));
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t before = RepeatsHeldBack()["throttle_test"];
  EXPECT_TRUE(t.Allow("refused", t0));
  EXPECT_FALSE(t.Allow("refused", t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(t.Allow("refused", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(t.Allow("refused", t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(t.Allow("refused", t0 + std::chrono::seconds(61)));
  // Another condition is said at once, and starts its own minute.
  EXPECT_TRUE(t.Allow("closed by the server", t0 + std::chrono::seconds(62)));
  EXPECT_FALSE(t.Allow("closed by the server", t0 + std::chrono::seconds(63)));
  EXPECT_EQ(RepeatsHeldBack()["throttle_test"], before + 4);
}

}  // namespace
}  // namespace vx::logging
