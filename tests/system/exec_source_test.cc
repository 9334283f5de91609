// The exec sources on the real kernel: the eBPF program and the process
// connector on their own (what they report of a start, and what they lose),
// then the whole daemon with each of them and with audit switched off, the
// fall-back when the kernel refuses the program, and the audit subsystem left
// as it was when audit is not the source. Kernel programs are machine-wide
// state: every test unloads what it loaded, and the system tests never run
// beside each other.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/exec/bpf_source.h"
#include "internal/modules/processanalysis/exec/connector_source.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "pkg/apiendpoint/endpoints.h"
#include "pkg/util/exec.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using processanalysis::BpfExecSource;
using processanalysis::ConnectorExecSource;
using processanalysis::ExecEvent;
using processanalysis::ExecSink;
using processanalysis::ExecSource;
using processanalysis::ExecutableId;
using processanalysis::InterpreterSet;

std::string WhyNoRoot() { return ::geteuid() == 0 ? "" : "needs root"; }

// The starts a source reported, for a test to wait on.
class Collected {
 public:
  ExecSink Sink(std::chrono::milliseconds delay = 0ms) {
    ExecSink s;
    s.event = [this, delay](ExecEvent&& e) {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
    s.lost = [this](uint64_t n) {
      std::lock_guard lock(mu_);
      lost_ += n;
    };
    return s;
  }
  std::optional<ExecEvent> WaitFor(int64_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<ExecEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.id.pid == pid) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<ExecEvent> Of(const std::vector<pid_t>& pids) {
    std::lock_guard lock(mu_);
    std::vector<ExecEvent> out;
    for (const auto& e : events_) {
      if (std::find(pids.begin(), pids.end(), e.id.pid) != pids.end()) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ExecEvent> events_;  // guarded by mu_
  uint64_t lost_ = 0;              // guarded by mu_
};

// Starts `argv` in `cwd`, stopped right before its exec until Go(): the test
// knows its PID before the start happens.
class Held {
 public:
  Held(const std::vector<std::string>& argv, const std::string& cwd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      (void)!::read(fds[0], &c, 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    go_ = fds[1];
  }
  ~Held() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitChild(pid_, 5s);
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Go() {
    (void)!::write(go_, "x", 1);
    ::close(go_);
    go_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

ExecutableId IdOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// One source on its own: a php started in a directory with a blank in its
// name is reported with its identity, user, executable, exact arguments and
// that directory; a program that is no interpreter is not reported at all.
void ExpectReportsStarts(ExecSource& source) {
  TempDir dir;
  const fs::path cwd = dir / "a dir";
  fs::create_directories(cwd);
  const std::string php = fs::canonical("/usr/bin/php").string();
  Collected got;
  auto started =
      source.Start(got.Sink(), std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{IdOf(php)}, false));
  if (!started) GTEST_SKIP() << "the source cannot run here: " << started.error();

  Held other({"/bin/true", "x"}, cwd.string());
  other.Go();
  Held p({"php", "-n", "-r", "usleep(400000); /* a  b\n c */"}, cwd.string());
  p.Go();
  auto e = got.WaitFor(p.pid(), 3s);
  ASSERT_TRUE(e.has_value()) << "no event for the php start";
  EXPECT_EQ(e->source, source.Kind());
  EXPECT_EQ(e->id.startTicks, processanalysis::ReadStartTicks("/proc", p.pid()).value_or(0));
  EXPECT_EQ(e->uid, 0);
  EXPECT_EQ(e->euid, 0);
  const ExecutableId exe = IdOf(php);
  EXPECT_EQ(e->exeIno, exe.ino);
  EXPECT_EQ(e->exeDev, exe.dev);
  EXPECT_EQ(e->argv, (std::vector<std::string>{"php", "-n", "-r", "usleep(400000); /* a  b\n c */"}));
  EXPECT_TRUE(e->argvComplete);
  EXPECT_EQ(e->cwd, cwd.string());
  EXPECT_NE(e->root.mountNamespace, 0u);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - e->time), 5s);
  (void)WaitChild(other.pid(), 5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(got.Of({other.pid()}).empty()) << "a start of /bin/true was reported";
  source.Stop();
}

TEST(ExecSourceKernel, EbpfReportsInterpreterStartsAsTheyHappen) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  BpfExecSource source;
  ExpectReportsStarts(source);
  EXPECT_EQ(source.Hook(), "");  // stopped
}

// The program the daemon falls back on where typed tracepoints are refused.
TEST(ExecSourceKernel, EbpfOnTheRawTracepointReportsTheSame) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  BpfExecSource::Options o;
  o.hooks = {"raw_tp"};
  BpfExecSource source(o);
  ExpectReportsStarts(source);
}

TEST(ExecSourceKernel, ConnectorReportsInterpreterStartsAsTheyHappen) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  ConnectorExecSource source;
  ExpectReportsStarts(source);
}

// Arguments longer than a record carries arrive cut and marked so; the
// program is gone from the kernel once the source stops.
TEST(ExecSourceKernel, EbpfCutsLongArgumentsAndUnloads) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  BpfExecSource source;
  Collected got;
  const std::string php = fs::canonical("/usr/bin/php").string();
  auto started =
      source.Start(got.Sink(), std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{IdOf(php)}, false));
  if (!started) GTEST_SKIP() << "the eBPF source cannot run here: " << started.error();
  const uint32_t id = source.ProgramId();
  EXPECT_NE(id, 0u);
  const std::string code = "/*" + std::string(6000, 'x') + "*/";
  Held p({"php", "-n", "-r", code}, "/");
  p.Go();
  auto e = got.WaitFor(p.pid(), 3s);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->argvComplete);
  ASSERT_EQ(e->argv.size(), 4u);
  EXPECT_TRUE(code.starts_with(e->argv[3]));
  EXPECT_LT(e->argv[3].size(), code.size());
  source.Stop();
  // The kernel frees a program shortly after its last reference goes.
  ExecResult listed;
  for (int i = 0; i < 40; ++i) {
    listed = DefaultRunner().Run({"bpftool", "prog", "show", "id", std::to_string(id)}, {.combine_output = true});
    if (!listed.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(listed.ok()) << "program " << id << " is still loaded: " << listed.out;
}

// A reader that has seen nothing for a while sleeps; the next record wakes
// it at once (its own looks are 2 s apart here).
TEST(ExecSourceKernel, EbpfWakesASleepingReaderAtTheNextStart) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  BpfExecSource::Options o;
  o.poll = 2000ms;
  o.sleepPoll = 2000ms;
  o.quiet = 0ms;
  BpfExecSource source(o);
  Collected got;
  const std::string php = fs::canonical("/usr/bin/php").string();
  auto started =
      source.Start(got.Sink(), std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{IdOf(php)}, false));
  if (!started) GTEST_SKIP() << "the eBPF source cannot run here: " << started.error();
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(2500ms);  // asleep by now
    Held p({"php", "-n", "-r", "usleep(200000);"}, "/");
    const auto t0 = std::chrono::steady_clock::now();
    p.Go();
    ASSERT_TRUE(got.WaitFor(p.pid(), 3s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "round " << round;
  }
  source.Stop();
}

// A reader that cannot keep up: what the ring had no room for is counted by
// the kernel program, exactly (reported + lost = started). Only this test's
// own copy of a program counts (by its inode; names are not matched).
TEST(ExecSourceKernel, EbpfCountsEveryStartItLost) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string bin = (dir / "vx-counted").string();
  fs::copy_file("/bin/true", bin);
  BpfExecSource::Options o;
  o.ringBytes = 4096;
  o.matchNames = false;
  BpfExecSource source(o);
  Collected got;
  auto started =
      source.Start(got.Sink(20ms), std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{IdOf(bin)}, false));
  if (!started) GTEST_SKIP() << "the eBPF source cannot run here: " << started.error();
  constexpr int kStarts = 300;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::execl(bin.c_str(), "vx-counted", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  // Everything the ring holds is read within a few polls.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (source.Counters().seen + source.Counters().lost < kStarts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto c = source.Counters();
  EXPECT_GT(c.lost, 0u) << "the ring never filled: the test shows nothing";
  EXPECT_EQ(c.seen + c.lost, static_cast<uint64_t>(kStarts)) << "seen " << c.seen << ", lost " << c.lost;
  source.Stop();
}

// Executables that are in no file set are reported by their names, as the
// interpreter registry gives them to the kernel program: python's only once
// the set says python is watched, which the running program learns at once.
TEST(ExecSourceKernel, EbpfReportsInterpretersByTheirNames) {
  if (auto why = WhyNoRoot(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const auto copy = [&](const std::string& name) {
    const std::string path = (dir / name).string();
    fs::copy_file("/bin/true", path);
    return path;
  };
  const std::vector<std::string> php = {copy("lsphp74"), copy("ea-php82"), copy("php-anything")};
  const std::string python = copy("python3.11");
  const std::vector<std::string> others = {copy("xphp"), copy("pytho"), copy("ea-ph")};
  BpfExecSource source;
  Collected got;
  auto started = source.Start(got.Sink(), std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{}, false));
  if (!started) GTEST_SKIP() << "the eBPF source cannot run here: " << started.error();
  const auto reported = [&](const std::string& path) {
    Held p({path}, "/");
    p.Go();
    return got.WaitFor(p.pid(), 1000ms).has_value();
  };
  for (const auto& p : php) EXPECT_TRUE(reported(p)) << p;
  for (const auto& p : others) EXPECT_FALSE(reported(p)) << p;
  EXPECT_FALSE(reported(python));
  source.SetInterpreters(std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{}, true));
  EXPECT_TRUE(reported(python));
  EXPECT_TRUE(reported(php.front()));
  source.SetInterpreters(std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{}, false));
  EXPECT_FALSE(reported(python));
  source.Stop();
}

// ---- The whole daemon ---------------------------------------------------

class ExecSourceDaemon : public DaemonScenarioTest {
 protected:
  static constexpr char kCode[] = "<?php\n// vx exec-source malware\nusleep(1500000);\n";
  const std::string evil_ = std::string(kScenarioHome) + "/short-evil.php";

  void Prepare(const json& core) {
    PrepareServer(d_, central_.url(), core);
    PutUserScript(d_, "short-evil.php", kCode);
    auto s = PutVerdict(d_, evil_, kCode, 2);
    ASSERT_TRUE(s) << s.error();
  }
  // Starts the daemon; the source it reports running.
  std::string StartDaemon() {
    d_.Start();
    EXPECT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 30s)) << d_.Log();
    EXPECT_TRUE(d_.WaitForLog("Exec source: ", 30s)) << d_.Log();
    const std::string log = d_.Log();
    const size_t at = log.rfind("Exec source: ");
    if (at == std::string::npos) return "";
    const size_t end = log.find_first_of(" \n", at + 13);
    return log.substr(at + 13, end - at - 13);
  }
  json Status() const {
    const fs::path f = d_.Host("/var/lib/vantrixo/ProcessAnalysis/status.json");
    if (!fs::exists(f)) return json::object();
    return json::parse(ReadFile(f), nullptr, false);
  }
  std::vector<json> KilledIncidentsOf(pid_t pid) const {
    std::vector<json> out;
    for (const auto& r : central_.Requests(apiendpoint::kIncidentSavePath)) {
      auto body = r.Json();
      if (!body.contains("incidents")) continue;
      for (auto& i : body["incidents"]) {
        if (i["IncidentType"] == "Killed" && i["GroupProcessInfo"]["process_infos"][0]["pid"] == pid) {
          out.push_back(i);
        }
      }
    }
    return out;
  }
  // Malware running for 1.5 s, started `runs` times at moments spread over
  // the scan's 5-second period: each must be killed well before it ends,
  // through the exec source (reported once, as found by an exec event).
  void ExpectShortMalwareKilled(int runs) {
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5000 / runs + 137 * i % 700));
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t pid = children_.Add(d_.SpawnInside({"php", evil_}, kScenarioUid, kScenarioHome));
      auto st = children_.Wait(pid, 5s);
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(*st, 128 + SIGKILL) << "run " << i << ": 1.5-second malware was not killed\n" << d_.Log();
      EXPECT_LT(took.back(), 1.0) << "run " << i;
      ASSERT_TRUE(WaitFor([&] { return !KilledIncidentsOf(pid).empty(); }, 10s)) << d_.Log();
      const auto incidents = KilledIncidentsOf(pid);
      EXPECT_EQ(incidents.size(), 1u);
      EXPECT_EQ(incidents[0]["GroupProcessInfo"]["process_infos"][0]["monitoring_tool"], "auditd");
    }
    std::sort(took.begin(), took.end());
    RecordProperty("median_exec_to_kill_ms", static_cast<int>(took[took.size() / 2] * 1000));
    RecordProperty("max_exec_to_kill_ms", static_cast<int>(took.back() * 1000));
    std::printf("exec-to-kill over %d runs: median %.3f s, max %.3f s\n", runs, took[took.size() / 2], took.back());
  }
  void StopDaemon() {
    d_.Signal(SIGTERM);
    auto st = d_.WaitExit(15s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
  }
};

// Audit switched on in the configuration, but the eBPF program runs: the
// audit subsystem is not touched at all (no rule, the plugin file as it was,
// no package), short-lived malware is killed through the program, and the
// status shows the source and its figures.
TEST_F(ExecSourceDaemon, EbpfSourceKillsShortMalwareAndLeavesAuditAlone) {
  const auto rulesBefore = DefaultRunner().Run({"auditctl", "-l"}, {.combine_output = true});
  const std::string plugin = "/etc/audit/plugins.d/af_unix.conf";
  const std::string pluginBefore = fs::exists(plugin) ? ReadFile(plugin) : "";
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 1}});
  const std::string running = StartDaemon();
  if (running != "ebpf") GTEST_SKIP() << "the eBPF source does not run here (" << running << ")\n" << d_.Log();

  ExpectShortMalwareKilled(4);

  ASSERT_TRUE(WaitFor([&] { return Status().value("exec_source", json::object()).value("events_seen", 0) >= 4; }, 10s))
      << Status().dump(2);
  const json ex = Status()["exec_source"];
  EXPECT_EQ(ex["setting"], "auto");
  EXPECT_EQ(ex["running"], "ebpf");
  EXPECT_EQ(ex["events_lost"], 0);
  EXPECT_EQ(ex["fallbacks"], 0);
  const auto person = d_.RunInside({d_.BinaryInside(), "-status"});
  EXPECT_NE(person.second.find("Exec source:   ebpf (setting auto)"), std::string::npos) << person.second;
  // The daemon's own view of the plugin file, too.
  if (!pluginBefore.empty()) {
    EXPECT_EQ(d_.RunInside({"cat", plugin}).second, pluginBefore);
  }

  StopDaemon();
  const std::string log = d_.Log();
  EXPECT_EQ(log.find("Auditd"), std::string::npos) << log;
  EXPECT_EQ(log.find("Checking AuditD package"), std::string::npos);
  const auto rulesAfter = DefaultRunner().Run({"auditctl", "-l"}, {.combine_output = true});
  EXPECT_EQ(rulesAfter.out, rulesBefore.out);
  if (!pluginBefore.empty()) {
    EXPECT_EQ(ReadFile(plugin), pluginBefore);
  }
  // The program went with the daemon (the kernel frees it a moment later).
  ExecResult progs;
  ASSERT_TRUE(WaitFor(
      [&] {
        progs = DefaultRunner().Run({"bpftool", "prog", "show"}, {.combine_output = true});
        return progs.out.find("vx_exec") == std::string::npos;
      },
      3s))
      << progs.out;
}

// The connector alone (the setting pins it), audit off: the same goal.
TEST_F(ExecSourceDaemon, ConnectorSourceAloneKillsShortMalware) {
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 0}, {"exec_source", "connector"}});
  const std::string running = StartDaemon();
  ASSERT_EQ(running, "connector") << d_.Log();
  ExpectShortMalwareKilled(4);
  ASSERT_TRUE(
      WaitFor([&] { return Status().value("exec_source", json::object()).value("running", "") == "connector"; }, 10s))
      << Status().dump(2);
  EXPECT_EQ(Status()["exec_source"]["setting"], "connector");
  StopDaemon();
}

// The kernel refuses the program (the daemon runs without the capabilities
// to load one): the refusal is logged once with its reason, the connector
// takes over, counted as a fall-back, and malware is still killed at once.
TEST_F(ExecSourceDaemon, RefusedProgramFallsBackToTheConnector) {
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 0}});
  d_.SetWrapper({"setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin", "--"});
  const std::string running = StartDaemon();
  ASSERT_EQ(running, "connector") << d_.Log();
  const std::string log = d_.Log();
  EXPECT_EQ(CountOf(log, "Exec source ebpf is not available: "), 1) << log;
  EXPECT_NE(log.find("CAP_BPF"), std::string::npos) << log;
  ExpectShortMalwareKilled(2);
  ASSERT_TRUE(WaitFor([&] { return Status().value("exec_source", json::object()).value("fallbacks", 0) == 1; }, 10s))
      << Status().dump(2);
  EXPECT_NE(Status()["exec_source"]["last_problem"].get<std::string>().find("ebpf: "), std::string::npos);
  StopDaemon();
}

}  // namespace
}  // namespace vx::testing
