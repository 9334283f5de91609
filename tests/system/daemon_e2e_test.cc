// The whole daemon in a private mount namespace, against the central stand-in,
// with real php processes of a hosting user, a real SQLite cache file, a real
// redis-server and (where the host has it) the real kernel audit subsystem.

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "pkg/apiendpoint/endpoints.h"
#include "pkg/common/files.h"
#include "pkg/util/exec.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

extern char** environ;

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class DaemonE2E : public DaemonScenarioTest {
 protected:
  void Prepare(const json& core) { PrepareServer(d_, central_.url(), core); }
  std::string PutScript(const std::string& name, const std::string& content) {
    return PutUserScript(d_, name, content);
  }
  void PutVerdict(const std::string& path, const std::string& content, int verdict) {
    auto s = testing::PutVerdict(d_, path, content, verdict);
    ASSERT_TRUE(s) << s.error();
  }

  // `column` of the row of (user, md5), nullopt when there is no row.
  std::optional<std::string> Stored(const std::string& column, const std::string& md5) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(d_.Host(kScenarioCacheDb).c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return std::nullopt;
    }
    sqlite3_busy_timeout(h, 5000);
    std::optional<std::string> value;
    const std::string sql = fmt::format("SELECT {} FROM process_info WHERE user = '{}' AND hex(hash) = upper('{}')",
                                        column, kScenarioUser, md5);
    sqlite3_exec(
        h, sql.c_str(),
        [](void* v, int, char** cols, char**) {
          *static_cast<std::optional<std::string>*>(v) = cols[0] != nullptr ? cols[0] : "";
          return 0;
        },
        &value, nullptr);
    sqlite3_close(h);
    return value;
  }
  // Verdict stored for (user, md5), -1 when there is no row.
  int StoredVerdict(const std::string& md5) {
    auto v = Stored("scan_result", md5);
    return v ? std::atoi(v->c_str()) : -1;
  }

  // Incidents the stand-in received, in order.
  std::vector<json> Incidents() const {
    std::vector<json> out;
    for (const auto& r : central_.Requests(apiendpoint::kIncidentSavePath)) {
      auto body = r.Json();
      if (body.contains("incidents")) {
        for (auto& i : body["incidents"]) out.push_back(i);
      }
    }
    return out;
  }
  std::optional<json> IncidentFor(const std::string& type, const std::string& fullPath) const {
    for (auto& i : Incidents()) {
      if (i.value("IncidentType", "") == type && i["GroupProcessInfo"].value("full_path", "") == fullPath) return i;
    }
    return std::nullopt;
  }
  using Cli = std::function<std::pair<int, std::string>(std::vector<std::string>)>;
  // A real redis-server as the suite's queue on the daemon's socket, and a
  // client of it.
  Cli StartQueue(const std::string& password) {
    const std::string sock = "/var/lib/vantrixo/mq.sock";
    children_.Add(d_.SpawnInside({"redis-server", "--port", "0", "--unixsocket", sock, "--unixsocketperm", "700",
                                  "--requirepass", password, "--save", "", "--appendonly", "no"}));
    return [this, sock, password](std::vector<std::string> args) {
      std::vector<std::string> argv = {"redis-cli", "-s", sock, "-a", password, "--no-auth-warning"};
      argv.insert(argv.end(), args.begin(), args.end());
      return d_.RunInside(argv);
    };
  }
  // The channel retries every 5 s until the queue is there.
  bool Subscribed(const Cli& cli) const {
    return WaitFor([&] { return cli({"pubsub", "numsub", "ProcessAnalysis"}).second.find("\n1") != std::string::npos; },
                   25s);
  }

  // Every `ps aux` the daemon runs is marked in scans.log first: a test can
  // start a process right after a scan.
  void MarkScans() {
    d_.Put(std::string(kScenarioStubDir) + "/ps",
           "#!/bin/sh\n[ \"$1\" = aux ] && date +%s.%N >> " + std::string(kScenarioStubDir) +
               "/scans.log\nexec /usr/bin/ps \"$@\"\n",
           0755);
  }
  // Waits for the next scan (as marked), and a moment for it to list the
  // processes; false when none came.
  bool AfterNextScan() {
    const fs::path log = d_.Host(std::string(kScenarioStubDir) + "/scans.log");
    auto marks = [&] { return CountOf(fs::exists(log) ? ReadFile(log) : "", "\n"); };
    const int before = marks();
    const bool seen = WaitFor([&] { return marks() > before; }, 7s);
    std::this_thread::sleep_for(300ms);
    return seen;
  }
  // The "Killed" incidents of one process.
  std::vector<json> KilledIncidentsOf(pid_t pid) const {
    std::vector<json> out;
    for (auto& i : Incidents()) {
      if (i["IncidentType"] == "Killed" && i["GroupProcessInfo"]["process_infos"][0]["pid"] == pid) out.push_back(i);
    }
    return out;
  }
  // A short-lived malware process of the hosting user, started right after a
  // scan: killed through the audit stream, reported once. A few tries, in case
  // a scan still catches one first.
  void ExpectKilledThroughTheStream(const std::string& script) {
    bool viaAudit = false;
    for (int attempt = 0; attempt < 3 && !viaAudit; ++attempt) {
      AfterNextScan();
      const pid_t pid = children_.Add(d_.SpawnInside({"php", script}, kScenarioUid, kScenarioHome));
      auto st = children_.Wait(pid, 10s);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(*st, 128 + SIGKILL) << "a short-lived malware process was not killed\n" << d_.Log();
      ASSERT_TRUE(WaitFor([&] { return !KilledIncidentsOf(pid).empty(); }, 10s)) << d_.Log();
      viaAudit = KilledIncidentsOf(pid)[0]["GroupProcessInfo"]["process_infos"][0]["monitoring_tool"] == "auditd";
      // The next scan does not take it up again.
      std::this_thread::sleep_for(6s);
      EXPECT_EQ(KilledIncidentsOf(pid).size(), 1u);
    }
    EXPECT_TRUE(viaAudit) << d_.Log();
  }

  // SIGTERM ends the daemon within its 10-second bound and removes the PID file.
  void StopWithinBound() {
    const auto t0 = std::chrono::steady_clock::now();
    d_.Signal(SIGTERM);
    auto st = d_.WaitExit(12s);
    ASSERT_TRUE(st.has_value()) << "still running 12 s after SIGTERM";
    EXPECT_EQ(*st, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
    EXPECT_FALSE(fs::exists(d_.Host("/var/run/vantrixo-process-analysis.pid")));
  }
};

TEST_F(DaemonE2E, PsScanKillsMalwareHacksAndInlineCodeAndLeavesTheUnknownAlone) {
  // The scan alone: no exec source reports the starts first.
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 0}, {"exec_source", "scan"}});
  const std::string evilCode = "<?php\n// vx-e2e malware\nsleep(120);\n";
  const std::string freshCode = "<?php\n// vx-e2e first seen\nsleep(120);\n";
  const std::string suspectCode = "<?php\n// vx-e2e suspicious\nsleep(120);\n";
  const std::string ghostCode = "<?php\n// vx-e2e deleted after start\nsleep(120);\n";
  const std::string evil = std::string(kScenarioHome) + "/evil.php";
  const std::string suspect = std::string(kScenarioHome) + "/suspect.php";
  const std::string evilMd5 = PutScript("evil.php", evilCode);
  const std::string freshMd5 = PutScript("fresh.php", freshCode);
  PutScript("suspect.php", suspectCode);
  PutScript("ghost.php", ghostCode);
  PutVerdict(evil, evilCode, 2);
  PutVerdict(suspect, suspectCode, 3);
  // An old modification time, so the renewal shows.
  struct utimbuf old{1'600'000'000, 1'600'000'000};
  ASSERT_EQ(::utime(d_.Host(evil).c_str(), &old), 0);

  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 30s)) << d_.Log();

  const pid_t evilPid = children_.Add(d_.SpawnInside({"php", evil}, kScenarioUid, kScenarioHome));
  const pid_t freshPid = children_.Add(d_.SpawnInside({"php", "fresh.php"}, kScenarioUid, kScenarioHome));
  const pid_t suspectPid = children_.Add(d_.SpawnInside({"php", "./suspect.php"}, kScenarioUid, kScenarioHome));
  const pid_t ghostPid = children_.Add(d_.SpawnInside({"php", "ghost.php"}, kScenarioUid, kScenarioHome));
  const std::string inlineCode = "sleep(120); /* vx-e2e inline */";
  const pid_t inlinePid = children_.Add(d_.SpawnInside({"php", "-r", inlineCode}, kScenarioUid, kScenarioHome));
  ASSERT_TRUE(WaitHoldsOpen(ghostPid, "/ghost.php", 10s)) << d_.Log();
  // The interpreter has the script open by now; remove it from under it.
  auto [rc, out] = d_.RunInside({"rm", "-f", std::string(kScenarioHome) + "/ghost.php"});
  ASSERT_EQ(rc, 0) << out;

  // Malware: killed through sudo within one scan, reported, file touched.
  auto st = children_.Wait(evilPid, 20s);
  ASSERT_TRUE(st.has_value()) << "malware process still running\n" << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);
  const std::string log = d_.Log();
  EXPECT_NE(log.find(fmt::format("Malware detected. UserName: [{}] Path: [{}]", kScenarioUser, evil)),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("Killing process [{}]", evilPid)), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return IncidentFor("Killed", evil).has_value(); }, 10s)) << d_.Log();
  const json group = (*IncidentFor("Killed", evil))["GroupProcessInfo"];
  EXPECT_EQ((*IncidentFor("Killed", evil))["Incident"], "ProcessAnalysis");
  EXPECT_EQ(group["md5"], evilMd5);
  EXPECT_EQ(group["size"], evilCode.size());
  EXPECT_EQ(group["user_name"], kScenarioUser);
  EXPECT_EQ(group["user_owner"], kScenarioUser);
  EXPECT_EQ(group["permission"], "-rw-r--r--");
  EXPECT_EQ(group["script"], evil);
  EXPECT_EQ(group["process_infos"][0]["monitoring_tool"], "ps aux");
  struct stat sb{};
  ASSERT_EQ(::stat(d_.Host(evil).c_str(), &sb), 0);
  EXPECT_GT(sb.st_mtime, 1'600'000'000);

  // In-memory hack: the script is gone while the interpreter runs it.
  st = children_.Wait(ghostPid, 15s);
  ASSERT_TRUE(st.has_value()) << "deleted-script process still running\n" << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);
  EXPECT_TRUE(d_.WaitForLog("File is missing, but directory matched", 5s)) << d_.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        for (auto& i : Incidents()) {
          if (i["IncidentType"] == "Killed" &&
              i["GroupProcessInfo"]["reason"] == "File is missing, but directory matched")
            return true;
        }
        return false;
      },
      10s));

  // A verdict the daemon cannot act on: a signature is asked for (of a
  // root-private copy of what was hashed) and reported.
  ASSERT_TRUE(WaitFor([&] { return IncidentFor("Inspecting", suspect).has_value(); }, 15s)) << d_.Log();
  const std::string calls = ReadFile(d_.Host(std::string(kScenarioStubDir) + "/calls.log"));
  EXPECT_TRUE(RE2::PartialMatch(calls,
                                "--module=MalwareDetection\\|--create-signature\\|--non-interactive\\|"
                                "--generated-by=ProcessAnalysis\\|--name=proc_analyzer_[A-Za-z0-9]+\\|"
                                "--path=/tmp/vx_running_codes/signing-[a-z0-9]+\\.php\\|\n"))
      << calls;

  // Inline code is written out and watched, its process left alone.
  const std::string codeFile = "/tmp/vx_running_codes/" + Md5Hex(inlineCode) + ".php";
  ASSERT_TRUE(WaitFor([&] { return d_.RunInside({"cat", codeFile}).first == 0; }, 15s)) << d_.Log();
  EXPECT_EQ(d_.RunInside({"cat", codeFile}).second, "<?php\n" + inlineCode + "\n");

  // First seen: a row with verdict 0, and the process runs on.
  EXPECT_TRUE(WaitFor([&] { return StoredVerdict(freshMd5) == 0; }, 10s));
  EXPECT_TRUE(d_.WaitForLog(
      fmt::format("Process is unknown. Skipping. UserName: [{}] Path: [{}/fresh.php]", kScenarioUser, kScenarioHome),
      5s));
  EXPECT_FALSE(WaitChild(freshPid, 0ms).has_value());
  EXPECT_FALSE(WaitChild(inlinePid, 0ms).has_value());
  EXPECT_FALSE(WaitChild(suspectPid, 0ms).has_value());
  EXPECT_EQ(StoredVerdict(evilMd5), 2);

  StopWithinBound();
}

// Every way a hosting user starts a script, with the built-in rules: what is
// innocent runs on and is recorded under its real path, what is known malware
// dies however it was started, and every inline code is its own watched file.
TEST_F(DaemonE2E, EveryWayOfStartingAScriptEndsOnEvidence) {
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 0}});
  const std::string home = kScenarioHome;
  // Innocent: a clean script that exists only inside the mount namespace of
  // its process (a jail), and one whose path holds a blank.
  const std::string jailCode = "<?php\n// vx-e2e clean, jailed\nsleep(120);\n";
  PutScript("jail/.keep", "");
  const std::string blankCode = "<?php\n// vx-e2e clean, my site\nsleep(120);\n";
  const std::string blankMd5 = PutScript("my site/cron.php", blankCode);
  // Known malware, each started another way.
  auto malware = [&](const std::string& name, const std::string& content) {
    PutScript(name, content);
    PutVerdict(home + "/" + name, content, 2);
  };
  const std::string ico = "<?php\n// vx-e2e malware in an icon\nsleep(120);\n";
  const std::string backdoor = "#!/usr/bin/php\n<?php\n// vx-e2e shebang malware\nsleep(120);\n";
  const std::string bot = "# vx-e2e python malware\nimport time\ntime.sleep(120)\n";
  const std::string renamed = "<?php\n// vx-e2e run by a renamed php\nsleep(120);\n";
  const std::string cron = "<?php\n// vx-e2e hides behind wp-cron.php\nsleep(120);\n";
  malware("uploads/a.ico", ico);
  malware("backdoor", backdoor);
  malware("bot.py", bot);
  malware("renamed.php", renamed);
  malware("evil-cron.php", cron);
  ASSERT_EQ(::chmod(d_.Host(home + "/backdoor").c_str(), 0755), 0);

  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host("/var/run/vantrixo-process-analysis.pid")); }, 30s)) << d_.Log();
  ASSERT_EQ(d_.RunInside({"cp", "/usr/bin/php8.2", home + "/zz"}).first, 0);
  ASSERT_EQ(d_.RunInside({"chown", fmt::format("{0}:{0}", kScenarioUid), home + "/zz"}).first, 0);

  const pid_t jailed = children_.Add(
      d_.SpawnInside({"unshare", "-m", "--propagation", "private", "sh", "-c",
                      fmt::format("mount -t tmpfs vxjail {0}/jail && printf '%s' \"$1\" > {0}/jail/clean.php && "
                                  "exec setpriv --reuid={1} --regid={1} --clear-groups -- php {0}/jail/clean.php",
                                  home, kScenarioUid),
                      "vxjail", jailCode},
                     0, home));
  const pid_t blank = children_.Add(d_.SpawnInside({"php", home + "/my site/cron.php"}, kScenarioUid, home));
  const std::vector<std::vector<std::string>> inlineForms = {
      {"php8.2", "-r", "sleep(120); /* vx-e2e form a */"},
      {"php", "-d", "memory_limit=256M", "-r", "sleep(120); /* vx-e2e form b */"},
      {"php", "-n", "-r", "sleep(120);/*vx-e2e-form-c*/"},
  };
  std::vector<pid_t> inlinePids;
  for (const auto& argv : inlineForms) inlinePids.push_back(children_.Add(d_.SpawnInside(argv, kScenarioUid, home)));
  const std::vector<std::pair<std::string, pid_t>> killed = {
      {"php uploads/a.ico", children_.Add(d_.SpawnInside({"php", "uploads/a.ico"}, kScenarioUid, home))},
      {"./backdoor", children_.Add(d_.SpawnInside({"./backdoor"}, kScenarioUid, home))},
      {"python3 -W ignore bot.py",
       children_.Add(d_.SpawnInside({"/usr/bin/python3", "-W", "ignore", "bot.py"}, kScenarioUid, home))},
      {"./zz renamed.php", children_.Add(d_.SpawnInside({"./zz", "renamed.php"}, kScenarioUid, home))},
      {"php evil-cron.php wp-cron.php",
       children_.Add(d_.SpawnInside({"php", home + "/evil-cron.php", "wp-cron.php"}, kScenarioUid, home))},
  };

  for (const auto& [how, pid] : killed) {
    auto st = children_.Wait(pid, 20s);
    ASSERT_TRUE(st.has_value()) << how << " still running\n" << d_.Log();
    EXPECT_EQ(*st, 128 + SIGKILL) << how;
    EXPECT_NE(d_.Log().find(fmt::format("Killing process [{}]", pid)), std::string::npos) << how;
  }

  // Innocent ones run on, recorded under their real paths.
  EXPECT_TRUE(WaitFor([&] { return StoredVerdict(Md5Hex(jailCode)) == 0; }, 15s)) << d_.Log();
  EXPECT_EQ(Stored("path", Md5Hex(jailCode)).value_or(""), home + "/jail/clean.php");
  EXPECT_TRUE(WaitFor([&] { return StoredVerdict(blankMd5) == 0; }, 10s)) << d_.Log();
  EXPECT_EQ(Stored("path", blankMd5).value_or(""), home + "/my site/cron.php");
  // Each code in a file of its own, its process left running.
  for (const auto& argv : inlineForms) {
    const std::string file = "/tmp/vx_running_codes/" + Md5Hex(argv.back()) + ".php";
    EXPECT_TRUE(WaitFor([&] { return d_.RunInside({"cat", file}).second == "<?php\n" + argv.back() + "\n"; }, 15s))
        << file << "\n"
        << d_.Log();
  }
  EXPECT_FALSE(WaitChild(jailed, 0ms).has_value()) << d_.Log();
  EXPECT_FALSE(WaitChild(blank, 0ms).has_value());
  for (const pid_t pid : inlinePids) EXPECT_FALSE(WaitChild(pid, 0ms).has_value()) << pid;

  // No incident names a script "unknown", and every "Killed" one names what died.
  ASSERT_TRUE(WaitFor([&] { return Incidents().size() >= killed.size(); }, 10s)) << d_.Log();
  for (const auto& i : Incidents()) {
    EXPECT_NE(i["GroupProcessInfo"]["script"], "unknown") << i.dump();
    EXPECT_EQ(i["IncidentType"], "Killed") << i.dump();
  }
  StopWithinBound();
}

// Commands over a real redis-server on the daemon's socket, with the password
// file in the suite's encoding.
TEST_F(DaemonE2E, CommandsOverRedisSwitchReloadReportAndShutdownStaysBounded) {
  Prepare({{"module_enabled", 0}, {"is_enabled_auditd", 0}});
  const std::string password = "e2eSecret9";
  d_.Put("/var/lib/vantrixo/mqpass", ProcessToken(password), 0600);
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
  const Cli cli = StartQueue(password);
  ASSERT_TRUE(Subscribed(cli)) << d_.Log();

  cli({"publish", "ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"TurnOnOff","args":[1]})"});
  EXPECT_TRUE(d_.WaitForLog("Setting module [ProcessAnalysis] to [enabled] from [Dashboard]...", 10s)) << d_.Log();

  cli({"publish", "ProcessAnalysis",
       R"({"moduleName":"System","className":"ModuleTurnOnOffCommand","args":["ProcessAnalysis",1,"test"]})"});
  EXPECT_TRUE(d_.WaitForLog("invalid argument for TurnOnOffCommand [moduleState: 1]", 10s)) << d_.Log();

  // Garbage on the channel ends one attempt, never the daemon.
  cli({"publish", "ProcessAnalysis", "not json at all"});
  EXPECT_TRUE(d_.WaitForLog("while parsing message", 5s)) << d_.Log();

  // A changed file is taken in by a reload and shows in the module's config.
  d_.PutInside(
      "/var/lib/vantrixo/config/ProcessAnalysis.json",
      json{{"core", {{"module_enabled", 1}, {"is_enabled_auditd", 0}, {"excluded_users", {"e2e-reloaded"}}}}}.dump(4));
  ASSERT_TRUE(WaitFor(
      [&] { return cli({"pubsub", "numsub", "ProcessAnalysis"}).second.find("\n1") != std::string::npos; }, 15s));
  cli({"publish", "ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"ReloadConfig","args":[]})"});
  std::this_thread::sleep_for(1s);
  cli({"publish", "ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"GetModuleConfig","args":[]})"});
  EXPECT_TRUE(d_.WaitForLog("e2e-reloaded", 10s)) << d_.Log();

  cli({"publish", "ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status","args":[]})"});
  EXPECT_TRUE(d_.WaitForLog("\n=== Process Analysis Status ===", 10s)) << d_.Log();

  // The loop sits in a blocked receive now.
  StopWithinBound();
  EXPECT_NE(d_.Log().find("Stopping Redis subscription"), std::string::npos);
}

TEST_F(DaemonE2E, AuditPathKillsAShortLivedMalwareProcessAndShutdownRemovesTheRules) {
  if (auto why = AuditUnavailable(); !why.empty()) GTEST_SKIP() << why;
  AuditRestore restore;
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 1}, {"exec_source", "audit"}});
  const std::string code = "<?php\n// vx-e2e audit malware\nsleep(4);\n";
  const std::string evil = std::string(kScenarioHome) + "/audit-evil.php";
  PutScript("audit-evil.php", code);
  PutVerdict(evil, code, 2);

  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Auditd socket connected", 90s)) << d_.Log();
  const std::string php = fs::canonical("/usr/bin/php").string();
  const auto listing = DefaultRunner().Run({"auditctl", "-l"}).out;
  EXPECT_EQ(AuditRuleCount(listing, php), 4u) << listing;
  EXPECT_NE(d_.RunInside({"cat", "/etc/audit/plugins.d/af_unix.conf"}).second.find("active = yes"), std::string::npos);

  // A moment for the freshly restarted audit daemon's dispatcher to settle.
  std::this_thread::sleep_for(2s);
  // The scan may see the process first when its tick falls in the first
  // moments of the process's life; a few tries make the audit path show.
  bool viaAudit = false;
  for (int attempt = 0; attempt < 4 && !viaAudit; ++attempt) {
    const pid_t pid = children_.Add(d_.SpawnInside({"php", evil}, kScenarioUid, kScenarioHome));
    auto st = children_.Wait(pid, 10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 128 + SIGKILL) << "a 4-second malware process was not killed\n" << d_.Log();
    WaitFor(
        [&] {
          for (auto& i : Incidents()) {
            auto& p = i["GroupProcessInfo"]["process_infos"][0];
            if (i["IncidentType"] == "Killed" && p["pid"] == pid) {
              viaAudit = p["monitoring_tool"] == "auditd";
              return true;
            }
          }
          return false;
        },
        10s);
  }
  EXPECT_TRUE(viaAudit) << d_.Log();

  StopWithinBound();
  EXPECT_EQ(AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, ""), 0u);
  EXPECT_NE(ReadFile(d_.Host("/etc/audit/plugins.d/af_unix.conf")).find("active = no"), std::string::npos);
}

// `service auditd restart` (every upgrade of the audit package does it) ends
// the stream under the running daemon and the audit daemon's own rule set
// replaces ours: the stream is connected again and the rules put back within
// 30 seconds, and the audit path acts again.
TEST_F(DaemonE2E, AuditStreamAndRulesComeBackAfterTheAuditDaemonRestarts) {
  if (auto why = AuditUnavailable(); !why.empty()) GTEST_SKIP() << why;
  AuditRestore restore;
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 1}, {"exec_source", "audit"}});
  MarkScans();
  const std::string code = "<?php\n// vx-e2e audit restart malware\nsleep(3);\n";
  const std::string evil = std::string(kScenarioHome) + "/restart-evil.php";
  PutScript("restart-evil.php", code);
  PutVerdict(evil, code, 2);
  const std::string password = "e2eSecret9";
  d_.Put("/var/lib/vantrixo/mqpass", ProcessToken(password), 0600);
  // A hosting user's interpreter that calls itself bash (the process table is
  // the host's: it runs before the daemon looks).
  const std::string bash = fs::canonical("/usr/bin/bash").string();
  char setpriv[] = "setpriv", reuid[] = "--reuid=1500", regid[] = "--regid=1500", clear[] = "--clear-groups",
       dashes[] = "--", sh[] = "bash", c[] = "-c",
       cmd[] = "exec -a /usr/bin/bash python3 -c 'import time; time.sleep(120)'";
  char* argv[] = {setpriv, reuid, regid, clear, dashes, sh, c, cmd, nullptr};
  pid_t disguised = -1;
  ASSERT_EQ(::posix_spawnp(&disguised, "setpriv", nullptr, nullptr, argv, environ), 0);
  children_.Add(disguised);

  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Auditd socket connected", 90s)) << d_.Log();
  const std::string php = fs::canonical("/usr/bin/php").string();
  auto rulesIn = [&] { return AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, php) == 4; };
  ASSERT_TRUE(WaitFor(rulesIn, 10s)) << DefaultRunner().Run({"auditctl", "-l"}).out;
  // Each rule went in once; none for the name a user's process gave itself.
  EXPECT_EQ(CountOf(d_.Log(), "Auditd rule added: " + php), 1) << d_.Log();
  EXPECT_EQ(AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, bash), 0u);
  EXPECT_EQ(AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, "/usr/bin/bash"), 0u);

  auto [rc, out] = d_.RunInside({"service", "auditd", "restart"});
  ASSERT_EQ(rc, 0) << out;
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return CountOf(d_.Log(), "Auditd socket connected") >= 2 && rulesIn(); }, 30s))
      << DefaultRunner().Run({"auditctl", "-l"}).out << d_.Log();
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 30s);
  EXPECT_NE(d_.Log().find("Error: reading from Unix socket: EOF"), std::string::npos);

  ExpectKilledThroughTheStream(evil);

  // The status report shows the stream connected again and the reconnection.
  const Cli cli = StartQueue(password);
  ASSERT_TRUE(Subscribed(cli)) << d_.Log();
  cli({"publish", "ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status","args":[]})"});
  ASSERT_TRUE(d_.WaitForLog("\n=== Process Analysis Status ===", 10s)) << d_.Log();
  const std::string log = d_.Log();
  const std::string report = log.substr(log.rfind("=== Process Analysis Status ==="));
  EXPECT_TRUE(RE2::PartialMatch(report, R"("connected": true)")) << report.substr(0, 2000);
  EXPECT_TRUE(RE2::PartialMatch(report, R"("reconnects": [1-9])")) << report.substr(0, 2000);
  EXPECT_TRUE(RE2::PartialMatch(report, R"("events_analysed": [1-9])")) << report.substr(0, 2000);
  EXPECT_TRUE(RE2::PartialMatch(report, R"("rules_in_place": [1-9])")) << report.substr(0, 2000);
  EXPECT_EQ(AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, bash), 0u);

  StopWithinBound();
  EXPECT_EQ(AuditRuleCount(DefaultRunner().Run({"auditctl", "-l"}).out, ""), 0u);
}

// Through the real socket path with a stand-in for the dispatcher's plugin (no
// audit daemon involved): the socket is not there at first and is connected
// once it is; a million unrelated records, then the execve of a short-lived
// malware process, which is killed through the stream; memory stays bounded.
TEST_F(DaemonE2E, ExecveAfterAMillionUnrelatedRecordsIsActedUponThroughTheSocket) {
  Prepare({{"module_enabled", 1}, {"is_enabled_auditd", 1}, {"exec_source", "audit"}});
  MarkScans();
  // The audit tools only answer: nothing of the host's audit state is touched.
  d_.Put(std::string(kScenarioStubDir) + "/service", "#!/bin/sh\necho 'auditd is running.'\n", 0755);
  d_.Put(std::string(kScenarioStubDir) + "/auditctl", "#!/bin/sh\n[ \"$1\" = -l ] && echo 'No rules'\nexit 0\n", 0755);
  const std::string code = "<?php\n// vx-e2e burst malware\nsleep(2);\n";
  const std::string evil = std::string(kScenarioHome) + "/burst-evil.php";
  PutScript("burst-evil.php", code);
  PutVerdict(evil, code, 2);

  const std::string feeder = d_.ProgramInside(std::string(VX_TEST_PROGRAMS_DIR) + "/vx_audit_feeder");
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Auditd is enabled in config but socket not available", 60s)) << d_.Log();
  children_.Add(d_.SpawnInside({feeder, "/var/run/audispd_events", "/run/vx-feed", "1000000"}));
  ASSERT_TRUE(d_.WaitForLog("Auditd socket connected", 15s)) << d_.Log();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host("/run/vx-feed/flooded")); }, 120s)) << d_.Log();

  AfterNextScan();
  const pid_t pid = children_.Add(d_.SpawnInside({"php", "burst-evil.php"}, kScenarioUid, kScenarioHome));
  d_.PutInside("/run/vx-feed/pid", fmt::format("{} {} burst-evil.php\n", pid, kScenarioHome));
  auto st = children_.Wait(pid, 10s);
  ASSERT_TRUE(st.has_value()) << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL) << d_.Log();
  ASSERT_TRUE(WaitFor([&] { return !KilledIncidentsOf(pid).empty(); }, 10s)) << d_.Log();
  EXPECT_EQ(KilledIncidentsOf(pid)[0]["GroupProcessInfo"]["process_infos"][0]["monitoring_tool"], "auditd");

  // Peak memory within the queue's bound and the daemon's own needs.
  const std::string status = ReadFile("/proc/" + std::to_string(d_.pid()) + "/status");
  const long hwm = std::atol(status.c_str() + status.find("VmHWM:") + 6);
  RecordProperty("peak_rss_kb", std::to_string(hwm));
  EXPECT_LE(hwm, 64 * 1024) << status;
  StopWithinBound();
}

// Standalone: the daemon starts the suite's queue (a real redis-server under
// the package's name) and dispatcher, gives the queue a password, listens on
// "System" too, and leaves both services running when it exits.
TEST_F(DaemonE2E, StandaloneStartsTheQueueAndDispatcherAndLeavesThemRunning) {
  Prepare({{"module_enabled", 0}, {"is_enabled_auditd", 0}});
  // Its worker is the script itself, as the real one is node running it.
  PrepareStandaloneServices(
      d_,
      "#!/bin/bash\ncase \"$1\" in\nstart) \"$0\" run </dev/null >/dev/null 2>&1 &\n"
      "  echo $! > /var/run/vantrixo-dispatcher.pid ;;\nrun) while :; do sleep 1; done ;;\nesac\n");
  StandaloneServicesReaper reap(d_);
  d_.Start({"-standalone"});
  ASSERT_TRUE(d_.WaitForLog("Vantrixo Main is not running, registering dependencies", 20s)) << d_.Log();
  ASSERT_TRUE(d_.WaitForLog("vantrixo-mq started successfully", 20s)) << d_.Log();
  ASSERT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 30s)) << d_.Log();
  const std::string log = d_.Log();
  EXPECT_LT(log.find("Vantrixo Main is not running, registering dependencies"), log.find("Redis ProcessAnalysis ping"));

  // A fresh password replaced the placeholder, published in the password file.
  auto password = DecodeObscured(ReadFile(d_.Host("/var/lib/vantrixo/mqpass")));
  ASSERT_TRUE(password.has_value());
  EXPECT_NE(*password, "changeme");
  EXPECT_NE(ReadFile(d_.Host("/opt/vantrixo-mq/etc/redis.conf")).find("requirepass " + *password), std::string::npos);

  auto cli = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"redis-cli", "-s",      "/var/lib/vantrixo/mq.sock",
                                     "-a",        *password, "--no-auth-warning"};
    argv.insert(argv.end(), args.begin(), args.end());
    return d_.RunInside(argv);
  };
  ASSERT_TRUE(WaitFor([&] { return cli({"pubsub", "numsub", "System"}).second.find("\n1") != std::string::npos; }, 20s))
      << d_.Log();
  // The short form on "System", re-targeted to the module.
  cli({"publish", "System", R"({"moduleName":"System","className":"Status","args":[["ProcessAnalysis"],"x"]})"});
  EXPECT_TRUE(d_.WaitForLog("\n=== Process Analysis Status ===", 10s)) << d_.Log();

  StopWithinBound();
  const std::string after = d_.Log();
  EXPECT_NE(after.find("Stopping System Redis subscription"), std::string::npos);
  EXPECT_NE(after.find("Stopping Dispatcher service"), std::string::npos);
  EXPECT_NE(after.find("Stopping MQ service"), std::string::npos);
  // Only supervision ended: both services still run (and the namespace with
  // them); they are stopped here.
  auto mq = DefaultRunner().Run({"pgrep", "-f", "vantrixo-mq-server"});
  auto dispatcher = DefaultRunner().Run({"pgrep", "-f", "vantrixo-dispatcher/daemon.js run"});
  EXPECT_TRUE(mq.ok()) << after;
  EXPECT_TRUE(dispatcher.ok()) << after;
}

}  // namespace
}  // namespace vx::testing
