/*
 * Tests how audit rules for PHP and Python interpreters are set up, kept and removed, with no real
 * audit tool being run. The fixture builds a monitor over a temporary directory tree, and a
 * scripted runner records the commands the monitor issues and answers them from a lambda the test
 * supplies. Later tests put a small stateful rule store behind that lambda, so a rule added in one
 * pass shows up in the next listing. Real ELF files, links, ownership changes and a spawned
 * process cover the file checks, and a Unix socket listener covers reconnection. Tests set the
 * answer before the step that needs it and clear the recorded calls when earlier ones would blur
 * an exact match.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/audit/audit_monitor.h"
#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"
#include "pkg/common/package_manager.h"
#include "pkg/di/container.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Argv = std::vector<std::string>;

ExecResult Done(std::string out = "") {
  ExecResult r;
  r.out = std::move(out);
  r.exit_status = 0;
  return r;
}
// Sets the error as well as the status, because its text surfaces at the end of messages checked
// further down, such as "find error: exit status 1".
ExecResult Failed(int status, std::string out = "") {
  ExecResult r;
  r.out = std::move(out);
  r.exit_status = status;
  r.error = Error("exit status " + std::to_string(status));
  return r;
}

// Answers commands from a script and records them; the audit tools cannot be
// run for real outside tests/system.
class ScriptedRunner : public CommandRunner {
 public:
  // Runs with mu_ held, so an answer must not call Calls, CallsOf or Reset on the same runner:
  // std::mutex is not recursive.
  std::function<ExecResult(const Argv&)> answer = [](const Argv&) { return Done(); };

  // The call is recorded before it is answered, so a command scripted to fail still appears in
  // Calls.
  ExecResult Run(const Argv& argv, const ExecOptions&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    return answer(argv);
  }
  // Returns a copy, so matchers can walk the list after the lock is released.
  std::vector<Argv> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes no lock itself because Calls does; locking here as well would deadlock. The program has
  // to match the first word exactly, so "/usr/bin/whereis" and "whereis" are different programs.
  std::vector<Argv> CallsOf(const std::string& program) {
    std::vector<Argv> out;
    for (auto& c : Calls()) {
      if (c.front() == program) out.push_back(c);
    }
    return out;
  }
  // Forgets the calls but leaves the current answer in place.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Argv> calls_;  // guarded by mu_
};

// The blank lines, the comment and the blank after "type = builtin" are there on purpose: tests
// compare the whole file after an edit, so a rewrite that tidies other lines fails.
const std::string kPluginFile =
    "\n# af_unix plugin\n\nactive = no\ndirection = out\npath = builtin_af_unix\ntype = builtin \n"
    "args = 0640 /var/run/audispd_events\nformat = string\n";

// A listed rule is worded differently from the command that adds it: the syscall comes before the
// path and the key is "-F key=" instead of "-k". It describes just the b64 path rule, the one that
// decides whether a file counts as listed.
std::string Listing(const std::string& p) {
  return "-a always,exit -F arch=b64 -S execve -F path=" + p + " -F key=vx_processmon\n";
}

// Word positions matter: FakeKernel and some answers read the operation at index 1, the
// architecture at 4 and the field at 6.
Argv Rule(const char* op, const char* arch, const std::string& field) {
  return {"auditctl", op, "always,exit", "-F", arch, "-F", field, "-S", "execve", "-k", "vx_processmon"};
}

class AuditSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "audisp");
    fs::create_directories(dir_ / "audit");
    // Selects the package tool; the package test relies on this by expecting dpkg-query and
    // apt-get commands.
    ASSERT_TRUE(container_.RegisterDependency("PackageManager", std::string("apt")));
  }

  // The order of conf_dirs is the search order, audisp before audit. The short reconnect delays
  // let a dropped stream come back well inside the five seconds the reconnection test waits.
  AuditDAfUnix::Options Options() {
    AuditDAfUnix::Options o;
    o.control.conf_dirs = {(dir_ / "audisp").string(), (dir_ / "audit").string()};
    o.socket.path = (dir_ / "audispd_events").string();
    o.socket.reconnect_first = 10ms;
    o.socket.reconnect_max = 50ms;
    o.control.find_path = (dir_ / "bin").string();
    // Reads now_ on every call, so a test can advance the clock of a monitor that already exists.
    // The lambda holds the fixture's this pointer, so the options must not outlive the fixture.
    o.now = [this] { return now_; };
    return o;
  }
  std::unique_ptr<AuditDAfUnix> Monitor(std::vector<std::string> paths = {}, bool python = false) {
    return std::make_unique<AuditDAfUnix>(runner_, packages_, std::move(paths), "af_unix.conf", python, Options());
  }
  // An executable as a package installs it: an ELF file of root's, mode 0755.
  std::string Binary(const std::string& name, const fs::path& in = "bin") {
    // The copy belongs to whoever runs the tests, so the cases that expect acceptance need root,
    // as do the chown calls in the tests.
    fs::create_directories(dir_ / in);
    const std::string p = (dir_ / in / name).string();
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Has the same mode and directory as Binary's files, so the content is the sole reason for
  // refusing it.
  std::string Script(const std::string& name) {
    fs::create_directories(dir_ / "bin");
    const std::string p = (dir_ / "bin" / name).string();
    testing::WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  testing::TempDir dir_;
  ScriptedRunner runner_;
  Container container_;
  PackageManager packages_{runner_, container_};
  // Stands still unless a test moves it, which keeps time windows independent of how slow the
  // machine is.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  testing::LogCapture logs_;
};

// SetupAuditLocations repeats the lookup on an existing control, which lets one test change the
// directory tree between steps and look again.
TEST_F(AuditSetupTest, PluginDirectoryIsChosenInOrder) {
  // Only the second candidate holds the file.
  testing::WriteFile(dir_ / "audit/af_unix.conf", kPluginFile);
  auto m = Monitor();
  EXPECT_EQ(m->control().AudispConfDir(), (dir_ / "audit").string());
  EXPECT_EQ(m->control().AudispConf(), (dir_ / "audit/af_unix.conf").string());
  EXPECT_THAT(runner_.CallsOf("/usr/bin/whereis"), IsEmpty());

  // Neither candidate: the directory named by whereis.
  fs::remove(dir_ / "audit/af_unix.conf");
  fs::create_directories(dir_ / "etc/audit/plugins.d");
  testing::WriteFile(dir_ / "etc/audit/plugins.d/af_unix.conf", kPluginFile);
  const std::string etc = (dir_ / "etc/audit").string();
  // The wanted directory is the second one after the "audit:" label, and the plugin file sits in
  // its plugins.d subdirectory, so taking the first path from the output would not find it.
  runner_.answer = [&](const Argv& a) {
    return a.front() == "/usr/bin/whereis" ? Done("audit: /usr/lib/x86_64-linux-gnu/audit " + etc + "\n") : Done();
  };
  m->control().SetupAuditLocations("af_unix.conf");
  EXPECT_EQ(m->control().AudispConf(), etc + "/plugins.d/af_unix.conf");
  EXPECT_THAT(runner_.Calls(), Contains(Argv{"/usr/bin/whereis", "audit"}));

  // Nothing anywhere and whereis fails: the first candidate, and no plugin to switch on.
  fs::remove(dir_ / "etc/audit/plugins.d/af_unix.conf");
  runner_.answer = [](const Argv& a) { return a.front() == "/usr/bin/whereis" ? Failed(1) : Done(); };
  m->control().SetupAuditLocations("af_unix.conf");
  const std::string fallback = (dir_ / "audisp/af_unix.conf").string();
  EXPECT_EQ(m->control().AudispConf(), fallback);
  auto st = m->control().InstallPlugin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audisp conf file not found: " + fallback);
  // A failed install must not leave a newly created file at the fallback path.
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(AuditSetupTest, PluginSwitchEditsOnlyTheActiveLineAndKeepsTheMode) {
  const fs::path conf = dir_ / "audisp/af_unix.conf";
  testing::WriteFile(conf, kPluginFile);
  // A restrictive mode makes it visible if the edit writes a new file with default permissions
  // instead of carrying the old ones over.
  ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);
  auto m = Monitor();

  ASSERT_TRUE(m->control().InstallPlugin());
  std::string on = kPluginFile;
  // 11 is the length of "active = no"; the rest of the expected text stays byte for byte the same.
  on.replace(on.find("active = no"), 11, "active = yes");
  EXPECT_EQ(testing::ReadFile(conf), on);
  EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0640));
  EXPECT_THAT(runner_.Calls(), Contains(Argv{"service", "auditd", "restart"}));
  EXPECT_TRUE(logs_.Contains("Auditd plugin installed"));

  // Already on: unchanged, the audit daemon is still restarted.
  runner_.Reset();
  ASSERT_TRUE(m->control().InstallPlugin());
  EXPECT_EQ(testing::ReadFile(conf), on);
  EXPECT_THAT(runner_.Calls(), Contains(Argv{"service", "auditd", "restart"}));

  ASSERT_TRUE(m->control().RemovePlugin());
  EXPECT_EQ(testing::ReadFile(conf), kPluginFile);
  EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0640));
  EXPECT_TRUE(logs_.Contains("Auditd plugin removed"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "audisp"), fs::directory_iterator()), 1);

  // Only the first matching line is switched.
  testing::WriteFile(conf, "active = no\nactive = no\n");
  ASSERT_TRUE(m->control().InstallPlugin());
  EXPECT_EQ(testing::ReadFile(conf), "active = yes\nactive = no\n");

  // Written without blanks: not recognised.
  testing::WriteFile(conf, "active=no\n");
  // Success here does not mean the plugin is on: with no recognised line the file stays as it was
  // and the call still succeeds.
  ASSERT_TRUE(m->control().InstallPlugin());
  EXPECT_EQ(testing::ReadFile(conf), "active=no\n");

  // Failing just the service command shows that a restart error reaches the caller even when the
  // edit step raised none.
  runner_.answer = [](const Argv& a) { return a.front() == "service" ? Failed(1) : Done(); };
  auto st = m->control().InstallPlugin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error running service auditd restart command: exit status 1");
}

// Renaming a new file onto the configured path would replace the link with a regular file and
// leave its target unedited. The test therefore checks both that the link survives and that the
// target changed.
TEST_F(AuditSetupTest, PluginEditFollowsALink) {
  const fs::path real = dir_ / "audit/real.conf";
  testing::WriteFile(real, "active = no\n");
  fs::create_symlink(real, dir_ / "audisp/af_unix.conf");
  auto m = Monitor();
  ASSERT_TRUE(m->control().InstallPlugin());
  EXPECT_TRUE(fs::is_symlink(dir_ / "audisp/af_unix.conf"));
  EXPECT_EQ(testing::ReadFile(real), "active = yes\n");
}

TEST_F(AuditSetupTest, AddRuleRunsFourWordCommandsUnlessListed) {
  auto m = Monitor();
  const std::string php = Binary("php 8");  // a blank stays inside one argument

  // Drops what construction recorded: with no plugin file in either candidate directory, the
  // location lookup asks whereis.
  runner_.Reset();
  // A file that does not exist is skipped with success, before even the rule listing is requested.
  ASSERT_TRUE(m->control().AddRule((dir_ / "bin/missing").string()));
  EXPECT_THAT(runner_.Calls(), IsEmpty());

  // The b64 path rule alone makes the file count as covered, so after the listing none of the four
  // add commands runs.
  runner_.answer = [&](const Argv& a) { return a == Argv{"auditctl", "-l"} ? Done(Listing(php)) : Done(); };
  ASSERT_TRUE(m->control().AddRule(php));
  EXPECT_THAT(runner_.Calls(), ElementsAre(Argv{"auditctl", "-l"}));

  // 64-bit only kernel: the b32 calls fail and are logged, the rule still counts as added.
  runner_.Reset();
  runner_.answer = [](const Argv& a) {
    // The listing command has two words, so it must be answered before a[4] is read.
    if (a.size() > 1 && a[1] == "-l") return Done("No rules\n");
    return a[4] == "arch=b32" ? Failed(255, "Error sending add rule request") : Done();
  };
  ASSERT_TRUE(m->control().AddRule(php));
  // ElementsAre also fixes the order: one listing, then b64 before b32 and path before exe within
  // each. A path with a blank remains one word, "path=" plus the full name, because no shell
  // splits it.
  EXPECT_THAT(runner_.Calls(), ElementsAre(Argv{"auditctl", "-l"}, Rule("-a", "arch=b64", "path=" + php),
                                           Rule("-a", "arch=b64", "exe=" + php), Rule("-a", "arch=b32", "path=" + php),
                                           Rule("-a", "arch=b32", "exe=" + php)));
  EXPECT_TRUE(logs_.Contains("auditctl -a always,exit -F arch=b32 -F path=" + php + " -S execve -k vx_processmon"));
  EXPECT_TRUE(logs_.Contains("Auditd rule added: " + php));

  // Everything fails: each command line logged, nothing reported as added.
  const std::string other = Binary("php7");
  runner_.answer = [](const Argv& a) { return a.size() > 1 && a[1] == "-l" ? Done("No rules\n") : Failed(255); };
  // AddRule returns success even when all four commands fail, so the log is what tells the two
  // outcomes apart.
  ASSERT_TRUE(m->control().AddRule(other));
  EXPECT_TRUE(logs_.Contains("auditctl -a always,exit -F arch=b64 -F exe=" + other + " -S execve -k vx_processmon"));
  EXPECT_FALSE(logs_.Contains("Auditd rule added: " + other));
}

TEST_F(AuditSetupTest, RemoveRuleOnlyWhenTheB64PathRuleIsListed) {
  auto m = Monitor();
  const std::string php = Binary("php8.2");
  // Other three rules listed, not the b64 path rule: nothing runs.
  runner_.answer = [&](const Argv& a) {
    // The listed rule names the same file and architecture but through exe=, so it must not be
    // taken for the path rule.
    return a == Argv{"auditctl", "-l"}
               ? Done("-a always,exit -F arch=b64 -S execve -F exe=" + php + " -F key=vx_processmon\n")
               : Done();
  };
  runner_.Reset();
  ASSERT_TRUE(m->control().RemoveRule(php));
  EXPECT_THAT(runner_.Calls(), ElementsAre(Argv{"auditctl", "-l"}));

  runner_.answer = [&](const Argv& a) { return a == Argv{"auditctl", "-l"} ? Done(Listing(php)) : Done(); };
  ASSERT_TRUE(m->control().RemoveRule(php));
  // The listing shows a single rule, yet the b32 exe rule is deleted too: the b64 path rule stands
  // for the whole group of four.
  EXPECT_THAT(runner_.Calls(), Contains(Rule("-d", "arch=b32", "exe=" + php)));
  EXPECT_TRUE(logs_.Contains("Auditd rule removed: " + php));
  // A longer path that merely starts with P does not count as P's rule.
  runner_.answer = [&](const Argv& a) { return a == Argv{"auditctl", "-l"} ? Done(Listing(php + "x")) : Done(); };
  // With php ending in "php8.2" the listing holds "php8.2x", so a plain substring search for the
  // path would wrongly report a match.
  EXPECT_FALSE(m->control().ExistRule(php));
}

// The fake kernel: rules added and deleted through auditctl, listed by -l.
struct FakeKernel {
  std::vector<std::string> listed;  // paths whose four rules are in
  std::vector<std::string> added;   // every path= b64 add, in order
  // Lets tests check that one pass asks for the rule list once, however many files it handles.
  int listings = 0;
  // Just the b64 path command changes the state; the other three commands for a file succeed
  // without effect. That gives one entry in added per file, so a repeated entry means the file was
  // added again.
  ExecResult Answer(const Argv& a) {
    // Has to come first: the listing command has two words, and the test below reads indexes 4 and
    // 6.
    if (a == Argv{"auditctl", "-l"}) {
      ++listings;
      std::string out;
      for (auto& p : listed) out += Listing(p);
      return Done(out.empty() ? "No rules\n" : out);
    }
    if (a.front() == "auditctl" && a[4] == "arch=b64" && a[6].starts_with("path=")) {
      // Cuts the five characters of "path=", so "path=/tmp/php8.2" is stored as "/tmp/php8.2".
      const std::string p = a[6].substr(5);
      if (a[1] == "-a") {
        added.push_back(p);
        listed.push_back(p);
      } else {
        std::erase(listed, p);
      }
    }
    return Done();
  }
};

// Offers just the process list; both snapshot calls return nothing, so code under test that needed
// a snapshot would get no data from this fake.
class FakeProcesses final : public ProcessTable {
 public:
  std::vector<ProcessBrief> list;
  std::vector<ProcessBrief> List() const override { return list; }
  std::optional<ProcessSnapshot> Snapshot(const ProcessIdentity&, PsForm) const override { return std::nullopt; }
  std::optional<ProcessSnapshot> SnapshotPid(int64_t, PsForm) const override { return std::nullopt; }
};

TEST_F(AuditSetupTest, InterpreterFilesAreRegularElfOfRootInRootsDirectories) {
  const std::string php = Binary("php8.2");
  fs::create_symlink(php, dir_ / "bin/php");
  const std::string script = Script("php-config8.2");
  // The file itself stays root's; it is the directory, handed to another user below, that makes it
  // unacceptable, since a directory's owner can replace the files in it.
  const std::string users = Binary("php", "home/alice");
  ASSERT_EQ(::chown((dir_ / "home/alice").c_str(), 1500, 1500), 0);
  const std::string usersOwn = Binary("php-own", "bin");
  ASSERT_EQ(::chown(usersOwn.c_str(), 1500, 1500), 0);
  const std::string groupWritable = Binary("php-gw");
  ::chmod(groupWritable.c_str(), 0775);
  const std::string notExecutable = Binary("php-nx");
  ::chmod(notExecutable.c_str(), 0644);
  // Anyone may rename or replace entries in a 0777 directory. The sticky bit on the next one
  // limits that to the owner of the entry or of the directory, which is why 01777 is accepted.
  const std::string openDir = Binary("php", "open");
  ::chmod((dir_ / "open").c_str(), 0777);
  const std::string stickyDir = Binary("php", "sticky");
  ::chmod((dir_ / "sticky").c_str(), 01777);
  struct Case {
    std::string path;
    std::string accepted;  // canonical path, or "" when refused
    std::string why;       // part of the refusal
  };
  // The second row is a symlink that must come back as its target, so callers can compare files by
  // the returned path.
  const std::vector<Case> cases = {
      {php, php, ""},
      {(dir_ / "bin/php").string(), php, ""},
      {script, "", "not an ELF executable"},
      {users, "", "may be changed by others than root"},
      {usersOwn, "", "not owned by root"},
      {groupWritable, "", "writable by group or others"},
      {notExecutable, "", "not executable"},
      {openDir, "", "may be changed by others than root"},
      {stickyDir, stickyDir, ""},
      {(dir_ / "bin/missing").string(), "", "No such file"},
      {(dir_ / "bin").string(), "", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = CheckInterpreterFile(c.path);
    if (c.accepted.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.why)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->path, c.accepted);
    }
  }
}

// Rules go to interpreter files only, once per file, whatever names lead to
// it: configured names, the search, and the executables of running
// interpreters (never a name a process gives itself).
TEST_F(AuditSetupTest, LoadProcessPathsWatchesEachInterpreterFileOnce) {
  const std::string php82 = Binary("php8.2");
  fs::create_symlink(php82, dir_ / "bin/php");
  // Resolving links does not merge hard links, since both names are real paths to one inode.
  // Expecting a single entry for the two means files must be compared by identity and not by name.
  fs::create_hard_link(php82, dir_ / "bin/php.hard");
  const std::string phpcfg = Script("php-config8.2");
  const std::string py = Binary("python3.11");
  const std::string pycfg = Script("python3-config");
  const std::string bash = Binary("bash");
  // Lies outside the searched bin directory and is not configured, so the running process listed
  // as php is the one way to find it.
  const std::string lsphp = Binary("lsphp", "lsws/bin");
  const std::string usersPython = Binary("python3", "home/alice");
  ASSERT_EQ(::chown((dir_ / "home/alice").c_str(), 1500, 1500), 0);
  FakeKernel kernel;
  kernel.listed.push_back(lsphp);  // already in from an earlier run
  runner_.answer = [&](const Argv& a) {
    // The command is "find", directory, "-name", pattern, so index 3 tells the PHP search from the
    // Python one.
    if (a.front() == "find" && a[3] == "php*")
      return Done(php82 + "\n" + phpcfg + "\n" + dir_.path().string() + "/bin/php.hard\n");
    if (a.front() == "find" && a[3] == "python*") return Done(py + "\n" + pycfg + "\n");
    return kernel.Answer(a);
  };
  auto processes = std::make_shared<FakeProcesses>();
  processes->list = {
      {{100, 1}, "python3", py},    // `exec -a /usr/bin/bash python3 x.py`: the file it runs counts
      {{101, 1}, "python3", bash},  // bash started through a link named python3
      {{102, 1}, "php", lsphp},
      {{103, 1}, "python3", usersPython},  // a user's own copy
      {{104, 1}, "python3", "/opt/vantrixo-python-vorn/bin/python3"},
      {{105, 1}, "kthreadd", ""},
  };
  AuditDAfUnix::Options o = Options();
  o.processes = processes;
  // The three configured names cover a link to an accepted file, a missing file and a script; they
  // add nothing beyond php82, which the search also finds.
  AuditDAfUnix m(runner_, packages_, {(dir_ / "bin/php").string(), "/nonexistent/php", phpcfg}, "af_unix.conf",
                 /*isPythonProcessEnabled=*/true, o);
  m.LoadProcessPaths();
  EXPECT_THAT(runner_.Calls(), Contains(Argv{"find", (dir_ / "bin").string(), "-name", "php*"}));
  EXPECT_THAT(runner_.CallsOf("pgrep"), IsEmpty());
  // Bash is absent although a process calls itself python3, and the copy under home/alice is
  // refused because another user owns its directory. The file found through a running process
  // comes after those from the configured names and the search.
  EXPECT_THAT(m.control().ProcessPaths(), ElementsAre(php82, py, lsphp));
  EXPECT_THAT(kernel.added, ElementsAre(php82, py));
  // Three watched files share one listing, so the list is fetched per pass and not per file.
  EXPECT_EQ(kernel.listings, 1);
  EXPECT_TRUE(logs_.Contains("Adding auditd rules for 2 paths (PHP/Python + config process_names)"));
  // Counts the lsphp rule that was there beforehand as well as the two just added.
  EXPECT_EQ(m.GetRulesStatus().in_place, 3u);

  // The next pass: one listing again, nothing added twice, nothing logged.
  const int before = logs_.Count("Adding auditd rules");
  m.LoadProcessPaths();
  EXPECT_EQ(kernel.listings, 2);
  EXPECT_THAT(kernel.added, ElementsAre(php82, py));
  EXPECT_EQ(logs_.Count("Adding auditd rules"), before);

  // A failed search keeps the watched files; a rule that went is put back.
  std::erase(kernel.listed, py);
  // prev is copied from the current answer before the assignment replaces it, so the new lambda
  // does not call itself. Searches now fail while auditctl still reaches the fake kernel.
  runner_.answer = [&, prev = runner_.answer](const Argv& a) { return a.front() == "find" ? Failed(1) : prev(a); };
  m.LoadProcessPaths();
  EXPECT_EQ(m.control().ProcessPaths().size(), 3u);
  // Only py appears twice: its rule was missing from the new listing, while those of the other two
  // files were still there.
  EXPECT_THAT(kernel.added, ElementsAre(php82, py, py));

  // Removal takes every rule of our key away, also one nobody watches now.
  kernel.listed.push_back("/usr/bin/bash");
  // There is no plugin file in this test, so removal has to succeed and clear the rules without
  // one, where InstallPlugin reports an error.
  ASSERT_TRUE(m.control().RemovePlugin());
  EXPECT_THAT(kernel.listed, IsEmpty());
  EXPECT_EQ(m.GetRulesStatus().in_place, 0u);
}

// Through the host's own process table: a python3 that a user started under
// the name /usr/bin/bash (`exec -a`) is watched as the python file it runs,
// and bash gets nothing.
TEST_F(AuditSetupTest, RunningInterpretersAreTheFilesTheHostsProcessesRun) {
  std::error_code ec;
  // Resolved because /usr/bin/python3 is often a link, while the process table reports the file
  // that actually runs.
  const std::string python = fs::canonical("/usr/bin/python3", ec).string();
  if (ec) GTEST_SKIP() << "no python3 here";
  const std::string bash = fs::canonical("/usr/bin/bash").string();
  // argv[0] claims to be bash while the image spawned is python. The sleep outlasts the
  // five-second wait below, so the child is still running when it is looked for.
  char name[] = "/usr/bin/bash", c[] = "-c", code[] = "import time; time.sleep(60)";
  char* argv[] = {name, c, code, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, python.c_str(), nullptr, nullptr, argv, environ), 0);
  // Cleans up on early returns from a failed ASSERT too. It must be built after the spawn check:
  // with the initial pid of -1, kill would signal every process the caller may signal.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};

  PasswdUserDatabase users;
  auto table = std::make_shared<ProcTable>(users);
  // Until the child has replaced its image.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Matching the executable is not enough, as the host may run the same python elsewhere; the pid
  // ties the match to this child.
  auto runs = [&] {
    for (const auto& p : table->ListWhere([&](int64_t, std::string_view exe) { return exe == python; })) {
      if (p.id.pid == child) return true;
    }
    return false;
  };
  while (!runs() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runs());

  FakeKernel kernel;
  // With no configured names and a failing search, running processes are the sole source of files.
  runner_.answer = [&](const Argv& a) { return a.front() == "find" ? Failed(1) : kernel.Answer(a); };
  AuditDAfUnix::Options o = Options();
  o.processes = table;
  AuditDAfUnix m(runner_, packages_, {}, "af_unix.conf", /*isPythonProcessEnabled=*/true, o);
  m.LoadProcessPaths();
  // Uses Contains because other interpreters may be running on the host and be watched as well.
  EXPECT_THAT(m.control().ProcessPaths(), Contains(python));
  EXPECT_THAT(m.control().ProcessPaths(), Not(Contains(bash)));
  EXPECT_THAT(kernel.added, Contains(python));
  EXPECT_THAT(kernel.added, Not(Contains(bash)));
  EXPECT_THAT(kernel.added, Not(Contains("/usr/bin/bash")));
}

TEST_F(AuditSetupTest, WatchedFilesAreCapped) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(Binary("php" + std::to_string(i)));
  FakeKernel kernel;
  runner_.answer = [&](const Argv& a) { return a.front() == "find" ? Done() : kernel.Answer(a); };
  AuditDAfUnix::Options o = Options();
  o.control.max_watched_files = 2;
  AuditDAfUnix m(runner_, packages_, names, "af_unix.conf", false, o);
  // The second pass must neither add more files nor repeat the warning: the count of 1 below
  // covers both passes, and names[2] is the first file over the limit of two.
  m.LoadProcessPaths();
  m.LoadProcessPaths();
  EXPECT_THAT(m.control().ProcessPaths(), ElementsAre(names[0], names[1]));
  EXPECT_THAT(kernel.added, ElementsAre(names[0], names[1]));
  EXPECT_EQ(logs_.Count("audit rules are kept for at most 2 interpreter files; " + names[2]), 1);
  EXPECT_TRUE(m.GetRulesStatus().cap_reached);
}

// A dispatcher stand-in whose connections the test can end, as a restart of
// the audit daemon does.
class Dispatcher {
 public:
  explicit Dispatcher(const std::string& path) {
    fd_ = testing::ListenUnix(path, 4);
    // Started in the body and not in the initialiser list, because mu_ and clients_ are declared
    // after thread_ and must exist before the thread uses them. The listening socket is already
    // open, so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] {
      for (;;) {
        // Blocks without holding mu_; otherwise DropClients and Clients would wait for the next
        // connection.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.push_back(c);
      }
    });
  }
  // The order matters. Shutting the listener down makes the blocked accept fail, which ends the
  // thread; the descriptor is closed after the join so the thread cannot use a reused number.
  // Clients are dropped last, when no more can be added.
  ~Dispatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    DropClients();
  }
  // Ends the current streams but leaves the listener open, so the monitor's socket can connect
  // again.
  void DropClients() {
    std::lock_guard lock(mu_);
    for (int c : clients_) ::close(c);
    clients_.clear();
  }
  // Connections accepted and still held.
  size_t Clients() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> clients_;  // guarded by mu_
};

TEST_F(AuditSetupTest, RulesComeBackWhenTheStreamReconnects) {
  testing::WriteFile(dir_ / "audisp/af_unix.conf", kPluginFile);
  const std::string php = Binary("php8.2");
  FakeKernel kernel;
  runner_.answer = [&](const Argv& a) { return a.front() == "find" ? Done(php + "\n") : kernel.Answer(a); };
  Dispatcher dispatcher((dir_ / "audispd_events").string());
  auto m = Monitor();
  m->Start();
  ASSERT_THAT(kernel.added, ElementsAre(php));
  auto socket = m->GetSocket();
  auto connections = [&] { return socket->GetStats().connections; };
  // Waits for both ends, because a connect can succeed before the listener has accepted it.
  // Dropping clients too early would close nothing, and the second connection would never come.
  for (int i = 0; i < 500 && (connections() < 1 || dispatcher.Clients() < 1); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connections(), 1u);
  m->KeepRulesAfterReconnect();  // just connected: checked, nothing missing
  // Start made the first listing and this check the second; finding the rule present, it adds
  // nothing.
  EXPECT_EQ(kernel.listings, 2);
  EXPECT_THAT(kernel.added, ElementsAre(php));

  // The audit daemon restarts: its own rule set replaces ours, the stream ends.
  kernel.listed.clear();
  dispatcher.DropClients();
  for (int i = 0; i < 500 && connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Repeated after the loop, which also ends on a timeout.
  ASSERT_EQ(connections(), 2u);
  now_ += 5s;
  m->KeepRulesAfterReconnect();
  EXPECT_THAT(kernel.added, ElementsAre(php, php));
  EXPECT_EQ(m->GetRulesStatus().in_place, 1u);

  // Long after the reconnection the scan no longer looks.
  now_ += 31s;
  const int listings = kernel.listings;
  m->KeepRulesAfterReconnect();
  EXPECT_EQ(kernel.listings, listings);
}

TEST_F(AuditSetupTest, InterpreterSearchErrors) {
  auto m = Monitor();
  runner_.answer = [](const Argv&) { return Done("/usr/bin/python3\n"); };
  // An empty directory name falls back to /usr/bin, as the recorded command shows.
  auto found = m->control().FindInterpreterFiles("", "python*");
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, ElementsAre("/usr/bin/python3"));
  EXPECT_THAT(runner_.Calls(), Contains(Argv{"find", "/usr/bin", "-name", "python*"}));

  runner_.answer = [](const Argv&) { return Failed(1); };
  EXPECT_EQ(m->control().FindInterpreterFiles("/x", "php*").error().message(), "find error: exit status 1");
  // One line of 70,000 characters must be refused as an error and not returned as a file name.
  runner_.answer = [](const Argv&) { return Done(std::string(70000, 'p') + "\n"); };
  EXPECT_FALSE(m->control().FindInterpreterFiles("/x", "php*"));
}

TEST_F(AuditSetupTest, PackagesAreInstalledWhenMissing) {
  testing::WriteFile(dir_ / "audisp/af_unix.conf", kPluginFile);
  auto m = Monitor();
  runner_.answer = [](const Argv& a) {
    // The package name is the last word of the query, so one package looks missing and the other
    // installed. That is why exactly one apt-get call is expected.
    if (a.front() == "dpkg-query") return a.back() == "audispd-plugins" ? Failed(1) : Done("installed");
    return Done();
  };
  ASSERT_TRUE(m->control().InstallAuditD("af_unix.conf"));
  // The two dpkg options settle conflicts over changed configuration files without a prompt,
  // keeping the installed version where there is no default choice; -y answers apt's own question.
  EXPECT_THAT(runner_.CallsOf("apt-get"),
              ElementsAre(Argv{"apt-get", "install", "-o", "Dpkg::Options::=--force-confdef", "-o",
                               "Dpkg::Options::=--force-confold", "-y", "audispd-plugins"}));
  EXPECT_FALSE(logs_.Contains("AuditD package not installed"));
  EXPECT_TRUE(logs_.Contains("Audispd Plugins package not installed, installing..."));
  EXPECT_TRUE(logs_.Contains("Audispd Plugins package installed"));
  EXPECT_TRUE(logs_.Contains("AuditD package already installed"));

  // Now the query and the installation both fail, and the message is wrapped at each level, so two
  // log lines are expected for one cause.
  runner_.answer = [](const Argv& a) {
    return a.front() == "dpkg-query" || a.front() == "apt-get" ? Failed(100) : Done();
  };
  auto st = m->control().Install();
  ASSERT_FALSE(st);
  EXPECT_TRUE(logs_.Contains("Error: Error installing auditd package: failed to install package: exit status 100"));
  EXPECT_TRUE(logs_.Contains("Error: installing auditd: "));
}

TEST_F(AuditSetupTest, StartStopAndEnableManageTheSocket) {
  testing::WriteFile(dir_ / "audisp/af_unix.conf", kPluginFile);
  const std::string php = Binary("php8.2");
  bool listed = false;
  bool restartFails = false;
  // A one-file rule store: the first successful add marks the file as listed and the first delete
  // clears it. The restart switch affects service commands alone, so the edits and rule changes go
  // on working.
  runner_.answer = [&](const Argv& a) {
    if (a.front() == "find") return Done(php + "\n");
    if (a == Argv{"auditctl", "-l"}) return Done(listed ? Listing(php) : "No rules\n");
    if (a.front() == "auditctl" && a[1] == "-a") listed = true;
    if (a.front() == "auditctl" && a[1] == "-d") listed = false;
    if (a.front() == "service" && restartFails) return Failed(1);
    return Done();
  };
  // Declared after the flags that the answer captures by reference, so the monitor is destroyed
  // while they still exist.
  auto m = Monitor();
  ASSERT_NE(m->GetSocket(), nullptr);
  // Having a socket object is not the same as being active: the status stays false until Enable.
  EXPECT_FALSE(m->GetStatus());

  m->Start();  // nothing listens on the socket path: logged, not fatal
  EXPECT_TRUE(listed);
  EXPECT_NE(testing::ReadFile(dir_ / "audisp/af_unix.conf").find("active = yes"), std::string::npos);
  m->Enable();
  EXPECT_TRUE(m->GetStatus());

  // A failed removal keeps the (closed, inactive) socket for a later Stop.
  restartFails = true;
  ASSERT_FALSE(m->Stop());
  // Stop without a socket does nothing and returns success, so discarding it after a failed
  // removal would turn the retry into a no-op and leave the plugin switched on.
  ASSERT_NE(m->GetSocket(), nullptr);
  EXPECT_FALSE(m->GetStatus());
  restartFails = false;
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(m->GetSocket(), nullptr);
  EXPECT_FALSE(listed);
  EXPECT_NE(testing::ReadFile(dir_ / "audisp/af_unix.conf").find("active = no"), std::string::npos);
  EXPECT_TRUE(logs_.Contains("Auditd Unix Socket has been closed"));

  // Without a socket Stop touches nothing.
  runner_.Reset();
  ASSERT_TRUE(m->Stop());
  EXPECT_THAT(runner_.Calls(), IsEmpty());

  m->Enable();  // a fresh socket, connected on its own thread and active
  ASSERT_NE(m->GetSocket(), nullptr);
  EXPECT_TRUE(m->GetStatus());
  m->Disable();
  EXPECT_FALSE(m->GetStatus());
}

}  // namespace
}  // namespace vx::processanalysis
