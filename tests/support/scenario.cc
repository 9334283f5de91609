#include "support/scenario.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/modules/processanalysis/cache/database_manager.h"
#include "pkg/di/container.h"
#include "pkg/util/exec.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// pidof prints the pids on one line, or nothing when there is no match, which gives an empty list.
// Daemons in other mount namespaces are listed too.
std::vector<pid_t> AuditdPids() {
  std::vector<pid_t> out;
  auto r = DefaultRunner().Run({"pidof", "auditd"});
  std::istringstream in(r.out);
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

// Compares link texts of the form "mnt:[number]", which are equal only within one namespace. An
// unreadable link gives an empty path and so counts as different.
bool InOtherMountNamespace(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec) != fs::read_symlink("/proc/self/ns/mnt", ec);
}

}  // namespace

// md5sum prints the 32 hex digits first, then a file name column that is cut off here.
std::string Md5Hex(const std::string& text) {
  auto r = DefaultRunner().Run({"md5sum"}, {.input = text});
  return r.out.substr(0, 32);
}

// Only children not yet reaped are still listed, since Wait removes the others; killing them and
// then waiting leaves no zombies.
Children::~Children() {
  for (pid_t p : pids_) {
    ::kill(p, SIGKILL);
    (void)WaitChild(p, std::chrono::seconds(5));
  }
}

pid_t Children::Add(pid_t p) {
  pids_.push_back(p);
  return p;
}

// A child that times out stays listed, so the destructor still ends it.
std::optional<int> Children::Wait(pid_t p, std::chrono::milliseconds timeout) {
  auto st = WaitChild(p, timeout);
  if (st) std::erase(pids_, p);
  return st;
}

void PrepareServer(const DaemonProcess& d, const std::string& apiUrl, const json& core) {
  d.PrepareAgentFiles(apiUrl);
  // Replaces the main.json that PrepareAgentFiles has just written, adding rulesUrl, so it has to
  // come after that call.
  d.Put("/var/lib/vantrixo/main.json",
        json{{"apiUrl", apiUrl}, {"etcDir", "/etc/vantrixo"}, {"varDir", "/var/lib/vantrixo"}, {"rulesUrl", apiUrl}}
            .dump());
  // A file in the upper layer hides the host's file entirely, so the host's accounts are copied in
  // ahead of the added user.
  d.Put("/etc/passwd", ReadFile("/etc/passwd") +
                           fmt::format("{0}:x:{1}:{1}::{2}:/bin/sh\n", kScenarioUser, kScenarioUid, kScenarioHome));
  d.Put("/etc/group", ReadFile("/etc/group") + fmt::format("{0}:x:{1}:\n", kScenarioUser, kScenarioUid));
  d.Put("/var/lib/vantrixo/config/ProcessAnalysis.json", json{{"core", core}}.dump(4));
  const std::string calls = std::string(kScenarioStubDir) + "/calls.log";
  // The stub logs each call as one line with "|" after every argument: the arguments "a" and "b c"
  // give "a|b c|".
  d.Put(std::string(kScenarioStubDir) + "/vantrixocli",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " + calls + "\necho >> " + calls +
            "\necho 'signature stored'\n",
        0755);
}

// Looks at least once, even with a zero timeout. If the process is gone the listing is empty, and
// the wait runs to its deadline.
bool WaitHoldsOpen(pid_t pid, const std::string& suffix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  do {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (std::filesystem::read_symlink(e.path(), ec).string().ends_with(suffix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Put leaves the file and its directory owned by the test's user, so both are handed to the
// scenario user. The returned MD5 is the one PutVerdict stores for the same content.
std::string PutUserScript(const DaemonProcess& d, const std::string& name, const std::string& content) {
  const std::string path = std::string(kScenarioHome) + "/" + name;
  d.Put(path, content, 0644);
  (void)::chown(d.Host(path).c_str(), kScenarioUid, kScenarioUid);
  (void)::chown(d.Host(kScenarioHome).c_str(), kScenarioUid, kScenarioUid);
  return Md5Hex(content);
}

// The daemon's own DatabaseManager creates the schema, so the row goes into the tables the daemon
// expects. Call it before Start, as it writes to the upper layer directly.
Status PutVerdict(const DaemonProcess& d, const std::string& path, const std::string& content, int verdict) {
  const fs::path db = d.Host(kScenarioCacheDb);
  fs::create_directories(db.parent_path());
  {
    Container container;
    auto manager = processanalysis::cache::DatabaseManager::Create(db.string(), container);
    manager->setup();
    if (!manager->IsOpen()) return Fail("cannot open {}", db.string());
  }
  sqlite3* h = nullptr;
  // SQLite usually returns a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    sqlite3_close(h);
    return Fail("cannot open {}", db.string());
  }
  // X'...' turns the 32 hex digits into a 16-byte blob. The path is placed in the SQL text as it
  // is, so it must not contain a single quote.
  const std::string sql = fmt::format(
      "INSERT INTO process_info(created_at, updated_at, user, path, size, count, hash, is_sended_signature, "
      "scan_result) VALUES (datetime('now'), datetime('now'), '{}', '{}', {}, 1, X'{}', 0, {})",
      kScenarioUser, path, content.size(), Md5Hex(content), verdict);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // Copied before sqlite3_free releases the message.
  const std::string why = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  if (rc != SQLITE_OK) return Fail("insert: {}", why);
  return Ok();
}

void PrepareStandaloneServices(const DaemonProcess& d, const std::string& dispatcherScript) {
  const fs::path mqBin = d.Host("/opt/vantrixo-mq/bin/vantrixo-mq-server");
  fs::create_directories(mqBin.parent_path());
  // Throws if the link already exists, so this runs once per DaemonProcess.
  fs::create_symlink("/usr/bin/redis-server", mqBin);
  fs::create_directories(d.Host("/opt/vantrixo-mq/lib"));
  // Port 0 turns Redis's TCP listener off, leaving the Unix socket, so it cannot clash with
  // another Redis on the host. An empty save turns snapshots off.
  d.Put("/opt/vantrixo-mq/etc/redis.conf",
        "port 0\nunixsocket /var/lib/vantrixo/mq.sock\nunixsocketperm 700\npidfile /var/run/vantrixo-mq.pid\n"
        "logfile /opt/vantrixo-mq/vantrixo-mq.log\ndir /opt/vantrixo-mq/lib\nsave \"\"\n"
        "# Redis password start\nrequirepass changeme\n# Redis password end\n");
  d.Put("/opt/vantrixo-dispatcher/daemon.js", dispatcherScript, 0755);
  // The status pattern comes first because a status query for vantrixo-mq would match the version
  // pattern too. Other queries go to the real program by absolute path; a PATH lookup would find
  // this stub again.
  d.Put(std::string(kScenarioStubDir) + "/dpkg-query",
        "#!/bin/sh\ncase \"$*\" in\n  *Status-Status*vantrixo-*) printf 'installed'; exit 0;;\n"
        "  *vantrixo-mq*) printf '1.0.3'; exit 0;;\n"
        "  *vantrixo-dispatcher*) printf '1.0.6'; exit 0;;\nesac\nexec /usr/bin/dpkg-query \"$@\"\n",
        0755);
}

bool DaemonScenarioTest::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look catches a condition that came true during the final sleep.
  return pred();
}

std::string AuditUnavailable() {
  if (::geteuid() != 0) return "needs root";
  if (!fs::exists("/etc/init.d/auditd")) return "no auditd service script";
  if (!DefaultRunner().Run({"auditctl", "-s"}).ok()) return "auditctl -s failed";
  auto l = DefaultRunner().Run({"auditctl", "-l"}, {.combine_output = true});
  if (!l.ok()) return "auditctl -l failed";
  // Existing rules under this key would distort the counts and be deleted by the cleanup, which
  // removes by key.
  if (l.out.find("vx_processmon") != std::string::npos) return "vx_processmon rules already installed";
  return "";
}

size_t AuditRuleCount(const std::string& listing, const std::string& path) {
  size_t n = 0;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.find("key=vx_processmon") == std::string::npos) continue;
    bool names = path.empty();
    std::istringstream words(line);
    // Whole words are compared, so "path=/a/b" does not count for "/a". An empty path counts every
    // rule with the key.
    for (std::string w; words >> w;) names |= w == "path=" + path || w == "exe=" + path;
    n += names ? 1 : 0;
  }
  return n;
}

// Create this before the daemon starts, so that it records the host's own state.
AuditRestore::AuditRestore() : wasRunning_(!AuditdPids().empty()) {}

AuditRestore::~AuditRestore() {
  using namespace std::chrono_literals;
  (void)DefaultRunner().Run({"auditctl", "-D", "-k", "vx_processmon"});
  // An auditd in the test's own mount namespace is the host's and is left running.
  for (pid_t p : AuditdPids()) {
    if (InOtherMountNamespace(p)) ::kill(p, SIGTERM);
  }
  // Waits up to 5 seconds (50 times 100 ms), because an auditd still shutting down would make the
  // check below skip the restart.
  for (int i = 0; i < 50; ++i) {
    bool foreign = false;
    for (pid_t p : AuditdPids()) foreign |= InOtherMountNamespace(p);
    if (!foreign) break;
    std::this_thread::sleep_for(100ms);
  }
  if (wasRunning_ && AuditdPids().empty()) (void)DefaultRunner().Run({"service", "auditd", "start"});
}

void DaemonScenarioTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace)";
  ASSERT_TRUE(central_.Start());
  saved_path_ = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH",
           (std::string(kScenarioStubDir) + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(),
           1);
}

void DaemonScenarioTest::TearDown() {
  // Empty when SetUp skipped or failed before saving PATH, in which case there is nothing to
  // restore.
  if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  if (d_.running()) {
    // SIGKILL gives the daemon no chance to remove its audit rules, so they are deleted here once
    // it is gone.
    d_.Signal(SIGKILL);
    (void)d_.WaitExit(std::chrono::seconds(5));
    (void)DefaultRunner().Run({"auditctl", "-D", "-k", "vx_processmon"});
  }
}

}  // namespace vx::testing
