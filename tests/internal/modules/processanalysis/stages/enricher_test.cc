#include "internal/modules/processanalysis/stages/enricher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/stages/grouping.h"
#include "pkg/common/files.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using testing::FakeFd;
using testing::FakeHandle;
using vx::testing::LogCapture;
using vx::testing::TempDir;
using vx::testing::WriteFile;

const auto kNow = std::chrono::system_clock::from_time_t(1700000000);

// A descriptor entry for a real file, as /proc would show it.
ProcessHandle::Descriptor HeldFd(int number, const fs::path& file, const std::string& link = "") {
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  auto d = FakeFd(number, link.empty() ? file.string() : link);
  d.dev = st.st_dev;
  d.ino = st.st_ino;
  return d;
}

class EnricherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_v_ = FLAGS_v;
    FLAGS_v = 2;
    fs::create_directories(site_);
    // The processes are of user 1500: the test's tree is open to it, as a
    // site's is to its user.
    fs::permissions(tmp_.path(), fs::perms(0755));
    options_.clock = [] { return kNow; };
  }
  void TearDown() override { FLAGS_v = saved_v_; }

  // A process of `interpreter` whose script argument resolves to `inRoot`
  // (inside `root`), holding `fds`.
  ProcessInfo Proc(Interpreter interpreter, const std::string& inRoot, std::vector<ProcessHandle::Descriptor> fds,
                   bool startCwd = true, const std::string& root = "/") {
    auto h = std::make_shared<FakeHandle>();
    h->id = PinnedIdentity{{++pid_, 1}, 1500, 0, 0};
    h->rootDir = root;
    h->fds = std::move(fds);
    handles_.push_back(h);
    auto ev = std::make_shared<ProcessEvidence>();
    ev->handle = h;
    ev->interpreter = interpreter;
    ev->invocation.runs = Invocation::Runs::Script;
    ev->invocation.script = inRoot;
    ev->script = ScriptRef{interpreter, Invocation::Runs::Script, inRoot, startCwd};
    ProcessInfo p;
    p.UserName = "u";
    p.Pid = pid_;
    p.Uid = 1500;
    p.Path = inRoot;
    p.Evidence = ev;
    return p;
  }

  std::shared_ptr<GroupProcessInfo> EnrichOne(const ProcessInfo& p) {
    auto groups = GroupProcesses(tmp_ / "codes").GroupProcessInfo({p});
    enricher_.EnrichProcessInfo(groups);
    return groups.begin()->second.begin()->second;
  }

  int saved_v_ = 0;
  TempDir tmp_;
  fs::path site_ = fs::canonical(tmp_.path()) / "site";
  int64_t pid_ = 100;
  std::vector<std::shared_ptr<FakeHandle>> handles_;
  EnricherOptions options_;
  ProcessInfoEnricher enricher_{options_};
};

TEST_F(EnricherTest, InlineCodeGetsItsMarkersAndItsOwnGroup) {
  auto proc = [&](std::string code) {
    auto ev = std::make_shared<ProcessEvidence>();
    ev->invocation.runs = Invocation::Runs::InlineCode;
    ev->invocation.code = std::move(code);
    ProcessInfo p;
    p.UserName = "u";
    p.Pid = ++pid_;
    p.Evidence = ev;
    return p;
  };
  GroupProcesses grouping((tmp_ / "codes").string());
  auto groups = grouping.GroupProcessInfo({proc("sleep(1);"), proc("sleep(2);"), proc("sleep(1);")});
  ProcessInfoEnricher e(options_);
  e.EnrichProcessInfo(groups);
  ASSERT_EQ(groups["u"].size(), 2u);
  const std::string file = (tmp_ / "codes").string() + "/" + Md5HashFromByte("sleep(1);") + ".php";
  auto g = groups["u"].at(file);
  EXPECT_EQ(g->Script, file);
  EXPECT_EQ(g->Count, 2);
  EXPECT_EQ(g->FullPath, "Not Found");
  EXPECT_TRUE(g->FileMissing);
  EXPECT_EQ(g->RunningCode, "sleep(1);");
  EXPECT_EQ(g->CreatedAt, FormatDateTime(1700000000));
  EXPECT_TRUE(g->Md5.empty());
}

TEST_F(EnricherTest, RegularFileGetsAllFactsFromTheDescriptorItHashed) {
  const fs::path script = site_ / "x.php";
  WriteFile(script, "<?php echo 1;\n");
  ::chmod(script.c_str(), 0640);
  ::chown(script.c_str(), 0, 0);
  // python holds nothing open: its path alone. Its user reads the file
  // through its group.
  const ProcessInfo reader = Proc(Interpreter::Python, script.string(), {});
  handles_.back()->groups = {0};
  auto g = EnrichOne(reader);
  ASSERT_TRUE(g->Evidence && g->Evidence->located);
  const ScriptFile& f = g->Evidence->file;
  EXPECT_EQ(f.state, ScriptFile::State::Hashed);
  ASSERT_TRUE(f.fd && f.fd->valid());
  EXPECT_EQ(g->FullPath, script.string());
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php echo 1;\n"));
  EXPECT_EQ(g->Size, 14);
  EXPECT_FALSE(g->FileMissing);
  EXPECT_EQ(g->Permission, "-rw-r-----");
  EXPECT_EQ(g->UserOwner, "root");
  EXPECT_EQ(g->UID, 0);

  // A changed file is read again; an unchanged one is not.
  WriteFile(script, "<?php echo 22;\n");
  EXPECT_EQ(EnrichOne(reader)->Md5, Md5HashFromByte("<?php echo 22;\n"));
}

// A process's script is found once; later passes only check that it is still
// that file, unchanged, at that name.
TEST_F(EnricherTest, AScriptFoundBeforeIsCheckedNotSearchedAgain) {
  const fs::path script = site_ / "x.php";
  WriteFile(script, "<?php echo 1;\n");
  const ProcessInfo p = Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, script)});
  auto first = EnrichOne(p);
  ASSERT_EQ(first->Evidence->file.state, ScriptFile::State::Hashed);
  const int listings = handles_.back()->listings;
  auto again = EnrichOne(p);
  EXPECT_EQ(again->Evidence->file.fd, first->Evidence->file.fd);
  EXPECT_EQ(handles_.back()->listings, listings);
  // Changed in place: read again.
  WriteFile(script, "<?php echo 22;\n");
  handles_.back()->fds = {HeldFd(3, script)};
  EXPECT_EQ(EnrichOne(p)->Md5, Md5HashFromByte("<?php echo 22;\n"));
  // Another file at the name, the process still holding the old one: read
  // from what it holds.
  UniqueFd old(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  fs::rename(script, site_ / "old.php");
  WriteFile(script, "<?php echo 333;\n");
  handles_.back()->fds = {HeldFd(3, site_ / "old.php", script.string() + " (deleted)")};
  handles_.back()->fds[0].dev = 0;
  handles_.back()->fdFiles[3] = fmt::format("/proc/self/fd/{}", old.get());
  EXPECT_EQ(EnrichOne(p)->Md5, Md5HashFromByte("<?php echo 22;\n"));
}

// A process the scan's listing has just read again and found as it was is
// not read a third time: its handle is asked only whether it lives, the
// script only whether it changed.
TEST_F(EnricherTest, AProcessTheListingFoundUnchangedIsOnlyAskedWhetherItLives) {
  const fs::path script = site_ / "x.php";
  WriteFile(script, "<?php echo 1;\n");
  ProcessInfo p = Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, script)});
  auto first = EnrichOne(p);
  ASSERT_EQ(first->Evidence->file.state, ScriptFile::State::Hashed);
  FakeHandle& h = *handles_.back();
  p.ListedUnchanged = true;
  const int checks = h.checks;
  auto again = EnrichOne(p);
  EXPECT_EQ(again->Evidence->file.fd, first->Evidence->file.fd);
  EXPECT_EQ(h.checks, checks);
  EXPECT_EQ(h.alives, 1);
  // The file's inode changed (a rename, a new link, a chmod): searched again.
  fs::permissions(script, fs::perms(0644));
  EXPECT_EQ(EnrichOne(p)->Evidence->file.state, ScriptFile::State::Hashed);
  EXPECT_GT(h.checks, checks);
  // Changed in place: read again.
  WriteFile(script, "<?php echo 22;\n");
  h.fds = {HeldFd(3, script)};
  EXPECT_EQ(EnrichOne(p)->Md5, Md5HashFromByte("<?php echo 22;\n"));
  // Gone: nothing is taken from before.
  h.gone = true;
  EXPECT_NE(EnrichOne(p)->Evidence->file.state, ScriptFile::State::Hashed);
}

TEST_F(EnricherTest, PhpMustHoldTheFileItIsSaidToRun) {
  const fs::path script = site_ / "x.php";
  const fs::path other = site_ / "other.php";
  WriteFile(script, "<?php echo 1;\n");
  WriteFile(other, "<?php echo 2;\n");
  auto held = EnrichOne(Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, script)}, false));
  EXPECT_EQ(held->Evidence->file.state, ScriptFile::State::Hashed);
  // A relative name read in a directory the process has left: it holds
  // another file, so the name tells nothing.
  LogCapture logs;
  auto moved = EnrichOne(Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, other)}, false));
  EXPECT_EQ(moved->Evidence->file.state, ScriptFile::State::Unresolved);
  EXPECT_TRUE(moved->Md5.empty());
  EXPECT_TRUE(logs.Contains("does not hold " + script.string() + " open: it runs another file"));
  EXPECT_EQ(enricher_.unresolved(), 1u);
}

// php opens its script only after its start-up; the audit stream reports it
// before that. A process that just started and does not hold its script yet
// is marked as starting, without waiting here (the run waits for all such
// processes at once, pipeline_test); one that has run for long runs another file.
TEST_F(EnricherTest, AJustStartedPhpThatHoldsNoScriptYetIsMarkedStarting) {
  const fs::path script = site_ / "x.php";
  WriteFile(script, "<?php echo 1;\n");
  struct timespec up{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &up), 0);
  const auto nowTicks = static_cast<uint64_t>(up.tv_sec * ::sysconf(_SC_CLK_TCK));

  auto young = Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, script)}, false);
  handles_.back()->id.id.startTicks = nowTicks;
  handles_.back()->opensAtListing = 4;
  const auto g = EnrichOne(young);
  EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Unresolved);
  EXPECT_TRUE(g->Evidence->file.starting);
  EXPECT_EQ(handles_.back()->listings, 1);

  auto old = Proc(Interpreter::PhpCli, script.string(), {HeldFd(3, script)}, false);
  handles_.back()->opensAtListing = 4;
  const auto o = EnrichOne(old);
  EXPECT_EQ(o->Evidence->file.state, ScriptFile::State::Unresolved);
  EXPECT_FALSE(o->Evidence->file.starting);
  EXPECT_LT(handles_.back()->listings, 4);
}

TEST_F(EnricherTest, AReplacedScriptIsReadFromTheProcessesOwnDescriptor) {
  const fs::path script = site_ / "x.php";
  WriteFile(script, "<?php /* the old one */\n");
  // The process keeps the old file open; a deploy puts a new file at the name.
  UniqueFd old(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.valid());
  struct stat oldSt{};
  ASSERT_EQ(::fstat(old.get(), &oldSt), 0);
  ASSERT_EQ(::unlink(script.c_str()), 0);
  WriteFile(script, "<?php /* the new one */\n");

  auto p = Proc(Interpreter::PhpCli, script.string(), {FakeFd(3, script.string() + " (deleted)")});
  handles_.back()->fdFiles[3] = fmt::format("/proc/self/fd/{}", old.get());
  auto g = EnrichOne(p);
  EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Hashed);
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php /* the old one */\n"));
  EXPECT_EQ(g->FullPath, script.string());
  EXPECT_FALSE(g->FileMissing);
}

TEST_F(EnricherTest, ADeletedScriptIsProvenOnlyByWhatTheProcessShows) {
  const fs::path script = site_ / "gone.php";
  WriteFile(script, "<?php /* ran and went */\n");
  UniqueFd held(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::unlink(script.c_str()), 0);

  // php holds it as deleted: proven, and still read.
  auto p = Proc(Interpreter::PhpCli, script.string(), {FakeFd(3, script.string() + " (deleted)")});
  handles_.back()->fdFiles[3] = fmt::format("/proc/self/fd/{}", held.get());
  auto g = EnrichOne(p);
  EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Deleted);
  EXPECT_TRUE(g->FileMissing);
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php /* ran and went */\n"));

  struct Case {
    std::string what;
    Interpreter interpreter;
    fs::path path;
    bool startCwd;
    ScriptFile::State want;
  };
  const std::vector<Case> cases = {
      // php without such a descriptor runs something else (the file was renamed).
      {"php, no deleted descriptor", Interpreter::PhpCli, script, true, ScriptFile::State::Unresolved},
      // python holds nothing: the name from its start, gone while its directory is there.
      {"python, name from the start", Interpreter::Python, script, true, ScriptFile::State::Deleted},
      // ... but a name read against today's working directory proves nothing.
      {"python, today's working directory", Interpreter::Python, script, false, ScriptFile::State::Unresolved},
      // Neither the script nor its directory.
      {"no directory", Interpreter::Python, site_ / "nodir" / "x.py", true, ScriptFile::State::Unresolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = EnrichOne(Proc(c.interpreter, c.path.string(), {}, c.startCwd));
    EXPECT_EQ(r->Evidence->file.state, c.want);
    EXPECT_TRUE(r->Md5.empty());
  }
}

TEST_F(EnricherTest, AScriptIsFoundInsideTheRootOfItsProcess) {
  // A jail: the script exists only under the process's root, and a link in
  // it that points at an absolute path stays inside that root.
  const fs::path jail = fs::canonical(tmp_.path()) / "jail";
  fs::create_directories(jail / "home/u");
  fs::create_directories(jail / "etc");
  WriteFile(jail / "home/u/clean.php", "<?php /* jailed */\n");
  WriteFile(jail / "etc/passwd", "jail's own\n");
  fs::create_symlink("/etc/passwd", jail / "home/u/link.php");
  fs::create_symlink("/proc/self/root/etc/passwd", site_ / "magic.php");
  fs::create_symlink(jail / "nothing", jail / "home/u/dangling.php");

  auto g = EnrichOne(Proc(Interpreter::Python, "/home/u/clean.php", {}, true, jail.string()));
  EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Hashed);
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php /* jailed */\n"));
  // Named as the daemon reaches that very file.
  EXPECT_EQ(g->FullPath, (jail / "home/u/clean.php").string());

  g = EnrichOne(Proc(Interpreter::Python, "/home/u/link.php", {}, true, jail.string()));
  EXPECT_EQ(g->Md5, Md5HashFromByte("jail's own\n"));
  EXPECT_EQ(g->FullPath, (jail / "etc/passwd").string());
  // Never through the magic links of /proc, and a link that leads nowhere
  // proves no deletion.
  for (const auto& [path, root] : std::vector<std::pair<std::string, std::string>>{
           {(site_ / "magic.php").string(), "/"}, {"/home/u/dangling.php", jail.string()}}) {
    SCOPED_TRACE(path);
    g = EnrichOne(Proc(Interpreter::Python, path, {}, true, root));
    EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Unresolved);
    EXPECT_TRUE(g->Md5.empty());
  }
}

TEST_F(EnricherTest, FilesThatCannotBeHashedAreNeitherReadNorKept) {
  const fs::path fifo = site_ / "pipe.php";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto g = EnrichOne(Proc(Interpreter::Python, fifo.string(), {}));
  EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::NotRegular);
  EXPECT_EQ(g->FullPath, "Not Found");
  EXPECT_FALSE(g->FileMissing);

  const fs::path big = site_ / "big.php";
  WriteFile(big, std::string(2048, 'x'));
  ProcessInfoEnricher small(EnricherOptions{.maxHashBytes = 1024});
  auto groups = GroupProcesses().GroupProcessInfo({Proc(Interpreter::Python, big.string(), {})});
  small.EnrichProcessInfo(groups);
  auto b = groups.begin()->second.begin()->second;
  EXPECT_EQ(b->Evidence->file.state, ScriptFile::State::Unreadable);
  EXPECT_TRUE(b->Md5.empty());
  EXPECT_EQ(small.unresolved(), 1u);
}

// Whatever a process names or holds, root reads only what that process's
// user could read itself: no hash, size or name of another user's file is
// learnt by naming it in a title or holding it as a descriptor.
TEST_F(EnricherTest, OnlyWhatTheProcessesUserMayReadIsRead) {
  auto put = [](const fs::path& p, const std::string& content, uid_t uid, gid_t gid, mode_t mode) {
    WriteFile(p, content);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const fs::path mine = site_ / "mine.php";
  put(mine, "<?php /* the user's own */\n", 1500, 1500, 0600);
  const fs::path secret = site_ / "wp-config.php";
  put(secret, "<?php $password = 'hunter2';\n", 1501, 1501, 0600);
  const fs::path shared = site_ / "shared.php";
  put(shared, "<?php /* the group's */\n", 1501, 1502, 0640);
  // Another user's closed home with a file open to all in it, and a link to
  // that file in this user's site.
  const fs::path home = tmp_ / "victim";
  fs::create_directories(home);
  put(home / "open.php", "<?php /* open, in a closed home */\n", 1501, 1501, 0644);
  ASSERT_EQ(::chown(home.c_str(), 1501, 1501), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  fs::create_symlink(home / "open.php", site_ / "link.php");

  struct Case {
    std::string what;
    fs::path script;
    std::vector<gid_t> groups;
    ScriptFile::State want;
  };
  const std::vector<Case> named = {
      {"its own file", mine, {}, ScriptFile::State::Hashed},
      {"another user's private file", secret, {}, ScriptFile::State::Unreadable},
      {"a file of a group it is not in", shared, {}, ScriptFile::State::Unreadable},
      {"a file of a group it is in", shared, {1502}, ScriptFile::State::Hashed},
      {"an open file in a closed home", home / "open.php", {}, ScriptFile::State::Unreadable},
      {"a link of its own to that file", site_ / "link.php", {}, ScriptFile::State::Unreadable},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.what);
    const ProcessInfo p = Proc(Interpreter::Python, c.script.string(), {});
    handles_.back()->groups = c.groups;
    auto g = EnrichOne(p);
    EXPECT_EQ(g->Evidence->file.state, c.want);
    EXPECT_EQ(g->Md5.empty(), c.want != ScriptFile::State::Hashed);
  }

  // Standard input: the descriptor the process holds, as it opened it.
  const fs::path fifo = site_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct Held {
    std::string what;
    fs::path file;
    int flags;
    ScriptFile::State want;
  };
  const std::vector<Held> held = {
      {"its own file, read", mine, O_RDONLY, ScriptFile::State::Hashed},
      {"its own file, written only", mine, O_WRONLY, ScriptFile::State::Unresolved},
      {"another user's private file, as a path only", secret, O_PATH, ScriptFile::State::Unresolved},
      {"another user's private file, passed to it open", secret, O_RDONLY, ScriptFile::State::Unresolved},
      {"a pipe, never opened", fifo, O_RDONLY, ScriptFile::State::Unresolved},
  };
  for (const auto& c : held) {
    SCOPED_TRACE(c.what);
    ProcessInfo p = Proc(Interpreter::PhpCli, "", {});
    auto ev = std::make_shared<ProcessEvidence>(*p.Evidence);
    ev->invocation.runs = Invocation::Runs::Stdin;
    ev->script = ScriptRef{Interpreter::PhpCli, Invocation::Runs::Stdin, "", true};
    p.Evidence = ev;
    handles_.back()->fdFiles[0] = c.file.string();
    handles_.back()->fdFlags[0] = c.flags | 0100000;
    auto g = EnrichOne(p);
    EXPECT_EQ(g->Evidence->file.state, c.want) << g->Evidence->file.why;
    EXPECT_EQ(g->Md5.empty(), c.want != ScriptFile::State::Hashed);
  }
}

TEST_F(EnricherTest, OwnerWithoutNameKeepsHashAndTimes) {
  const fs::path script = site_ / "orphan.php";
  WriteFile(script, "<?php\n");
  ASSERT_EQ(::chown(script.c_str(), 4242424, 4242424), 0);
  LogCapture logs;
  auto g = EnrichOne(Proc(Interpreter::Python, script.string(), {}));
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php\n"));
  EXPECT_TRUE(g->UserOwner.empty());
  EXPECT_EQ(g->Permission, "");
  EXPECT_FALSE(g->ModifiedAt.empty());
  EXPECT_TRUE(logs.Contains("Error: getting file permission and ownership:"));
}

}  // namespace
}  // namespace vx::processanalysis
