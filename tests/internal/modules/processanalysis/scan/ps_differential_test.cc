// The process table read from /proc against the real `ps aux` and
// `ps -o user,pid,%cpu,%mem,vsz,rss,tt,stat,start,stime,cmd -p ...` on the
// live process table. Interpreter processes (php scripts, python) of
// throw-away users run with odd titles, terminals, threads, nice values,
// sessions, locked memory, big memory, stopped and zombie states. The users
// exist only in this test's private mount namespace: the host's /etc/passwd
// is never touched.
//
// Both tables are taken as ours, ps, ours again. A column whose two readings
// of ours agree must be exactly what ps printed. For the processes the test
// started every column must hold still, except %CPU (a young or busy process's
// share moves) and TIME (a busy process's CPU time ticks): ps's value must lie
// between our two readings (%CPU within 0.1 beyond them, the cut to tenths;
// for the busy process, whose share follows the scheduler, within 1.0 or a
// tenth of it).
// Their whole lines must be equal, the two moving columns masked where ps
// saw other values. For the rest of the machine's processes
// (kernel threads, daemons, other builds) the columns that cannot move on
// their own are compared: USER, PID, TTY, START and COMMAND (a kernel
// worker's COMMAND excepted: it is renamed as it works).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"
#include "pkg/util/exec.h"
#include "scoped_env.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser1 = 47001;      // vxpt01
constexpr uid_t kUser2 = 47002;      // vxpt02
constexpr uid_t kLongUser = 47003;   // vxptlongname12: cut with "+"
constexpr uid_t kHugeUser = 47004;   // a 33-byte name: shown as the number
constexpr uid_t kWideUser = 47005;   // "vxéééééé": 8 cells in 14 bytes
constexpr uid_t kWiderUser = 47006;  // "vxééééééé": 9 cells, the cut would split a character
constexpr uid_t kNoUser = 47099;     // no passwd entry

const char* const kPython = "/usr/bin/python3";
const char* const kPhp = "/usr/bin/php";

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

struct Spec {
  std::string name;
  std::string path;
  std::vector<std::string> argv;
  uid_t ruid = 0;
  uid_t euid = 0;
  int nice = 0;
  bool setsid = false;
  bool tty = false;  // session leader with a terminal (foreground)
  bool busy = false;
  bool stop = false;
};

struct Spawned {
  Spec spec;
  pid_t pid = 0;
};

// The columns of a `ps` line by whitespace, START of the audit form taken as
// its one or two words.
struct Fields {
  std::vector<std::string> cols;  // USER .. TIME (10)
  std::string command;            // the rest, words joined by single blanks
};

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

const char* const kNames[] = {"USER", "PID", "%CPU", "%MEM", "VSZ", "RSS", "TTY", "STAT", "START", "TIME", "COMMAND"};

// A number as the shortest text of its double: our value and ps's text read
// back must be the same double.
std::string Canonical(double v) { return fmt::format("{}", v); }

Fields FromColumns(const PsColumns& c, int64_t pid) {
  Fields f;
  f.cols = {c.User,
            std::to_string(pid),
            Canonical(c.Cpu),
            Canonical(c.Mem),
            std::to_string(c.Vsz),
            std::to_string(c.Rss),
            c.Tty,
            c.Stat,
            c.Start,
            c.Time};
  const auto w = Words(c.Command);
  for (size_t i = 0; i < w.size(); ++i) f.command += (i ? " " : "") + w[i];
  return f;
}

// A line of ps split into the same columns; `startWords` from our reading
// (the audit form's "Jun 06" is two words).
std::optional<Fields> FromLine(const std::string& line, size_t startWords) {
  const auto w = Words(line);
  if (w.size() < 9 + startWords + 1) return std::nullopt;
  Fields f;
  size_t i = 0;
  for (; i < 8; ++i) f.cols.push_back(i == 2 || i == 3 ? Canonical(std::strtod(w[i].c_str(), nullptr)) : w[i]);
  std::string start;
  for (size_t k = 0; k < startWords; ++k) start += (k ? " " : "") + w[i++];
  f.cols.push_back(start);
  f.cols.push_back(w[i++]);
  for (size_t k = i; k < w.size(); ++k) f.command += (k > i ? " " : "") + w[k];
  return f;
}

double Number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

int64_t Seconds(const std::string& bsdTime) {  // "12:34"
  const size_t colon = bsdTime.find(':');
  return std::stoll(bsdTime.substr(0, colon)) * 60 + std::stoll(bsdTime.substr(colon + 1));
}

// The line with the whitespace-separated word `index` and the blanks before it
// replaced by a marker.
std::string MaskWord(const std::string& line, size_t index) {
  size_t pos = 0;
  size_t word = 0;
  while (pos < line.size()) {
    const size_t begin = line.find_first_not_of(' ', pos);
    if (begin == std::string::npos) break;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    if (word == index) return line.substr(0, pos) + "<masked>" + line.substr(end);
    ++word;
    pos = end;
  }
  return line;
}

class PsDifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (private mount namespace, throw-away users)";
    if (!fs::exists(kPython) || !fs::exists(kPhp)) GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/php";
    // ps lays its lines out for COLUMNS when set; the daemon runs without it.
    ::unsetenv("COLUMNS");
    ::unsetenv("LINES");
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    dir_ = new testing::TempDir();
    fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    std::string passwd = testing::ReadFile("/etc/passwd");
    std::string group = testing::ReadFile("/etc/group");
    const std::pair<std::string, uid_t> users[] = {
        {"vxpt01", kUser1},
        {"vxpt02", kUser2},
        {"vxptlongname12", kLongUser},
        {"vxpt33aaaaaaaaaabbbbbbbbbbccccccc", kHugeUser},
        {"vx\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", kWideUser},
        {"vx\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", kWiderUser},
    };
    for (const auto& [name, uid] : users) {
      passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/tmp:/bin/sh\n";
      group += name + ":x:" + std::to_string(uid) + ":\n";
    }
    testing::WriteFile(dir_->path() / "passwd", passwd);
    testing::WriteFile(dir_->path() / "group", group);
    ASSERT_EQ(::mount((dir_->path() / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount((dir_->path() / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    const fs::path script = dir_->path() / "app.php";
    testing::WriteFile(script, "<?php\n// a hosting account's script\n$x = str_repeat('a', 1 << 16);\nsleep(120);\n");
    const fs::path titled = dir_->path() / "titled.php";
    testing::WriteFile(titled,
                       "<?php\ncli_set_process_title('php-fpm: pool \"www\" \\'x\\' (title set)');\nsleep(120);\n");
    const fs::path leader = dir_->path() / "leader.py";
    // Leads a terminal session; a child runs php in a background process group.
    testing::WriteFile(leader,
                       "import os, time\n"
                       "pid = os.fork()\n"
                       "if pid == 0:\n"
                       "    os.setpgid(0, 0)\n"
                       "    os.execv('/usr/bin/php', ['php', '" +
                           script.string() +
                           "', 'background'])\n"
                           "time.sleep(120)\n");
    for (const char* f : {"app.php", "titled.php", "leader.py"}) fs::permissions(dir_->path() / f, fs::perms::all);

    const std::string sleepCode = "import time; time.sleep(120)";
    // The busy process says when its start-up is over: until then its size moves.
    const fs::path marks = dir_->path() / "marks";
    fs::create_directories(marks);
    fs::permissions(marks, fs::perms::all);
    busyMark_ = (marks / "busy").string();
    const std::string busyCode = "open('" + busyMark_ + "', 'w').close()\nwhile True: pass";
    std::vector<Spec> specs = {
        {"php script", kPhp, {"php", script.string()}, kUser1, kUser1},
        {"php -r with quotes", kPhp, {"php", "-r", "$a = \"x y\"; $b = 'z'; sleep(120);"}, kUser2, kUser2},
        {"php title set", kPhp, {"php", titled.string(), "--arg"}, kUser1, kUser1},
        {"php tab in argument", kPhp, {"php", script.string(), "a\tb", "two  blanks"}, kLongUser, kLongUser},
        {"python odd title",
         kPython,
         {"python3", "-c", sleepCode, "new\nline", "\"double\" 'single'", "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87",
          Bytes({'b', 'a', 'd', 0xff, 0xfe, 'x'}), Bytes({'c', 't', 'l', 0x01, 0x7f, 'z'}),
          Bytes({'c', '1', 0xc2, 0x85, 'q'}), Bytes({'s', 'u', 'r', 0xed, 0xa0, 0x80}), "tail\xe4\xb8"},
         kHugeUser,
         kHugeUser},
        {"python long title",
         kPython,
         {"python3", "-c", sleepCode, std::string(500, 'L') + " end"},
         kWideUser,
         kWideUser},
        {"python huge title",
         kPython,
         {"python3", "-c", sleepCode, std::string(100000, 'X'), std::string(40000, 'Y'), "end"},
         kNoUser,
         kNoUser},
        {"python threads",
         kPython,
         {"python3", "-c",
          "import threading, time\n"
          "for _ in range(3): threading.Thread(target=time.sleep, args=(120,), daemon=True).start()\n"
          "time.sleep(120)"},
         kUser2,
         kUser2},
        {"python nice +10", kPython, {"python3", "-c", sleepCode, "niced"}, kUser1, kUser1, 10},
        {"python nice -5", kPython, {"python3", "-c", sleepCode, "favoured"}, 0, 0, -5},
        {"python session leader", kPython, {"python3", "-c", sleepCode, "leader"}, kUser2, kUser2, 0, true},
        {"python terminal", kPython, {"python3", leader.string()}, kUser1, kUser1, 0, true, true},
        {"python stopped",
         kPython,
         {"python3", "-c", sleepCode, "stopped"},
         kUser2,
         kUser2,
         0,
         false,
         false,
         false,
         true},
        {"python other euid", kPython, {"python3", "-c", sleepCode, "euid"}, kUser1, kUser2},
        {"python locked",
         kPython,
         {"python3", "-c", "import ctypes, time; ctypes.CDLL(None).mlockall(1); time.sleep(120)"},
         0,
         0},
        {"python big memory",
         kPython,
         {"python3", "-c", "import mmap, time; m = mmap.mmap(-1, 3 << 30); b = bytearray(120 << 20); time.sleep(120)"},
         kWiderUser,
         kWiderUser},
        {"python odd comm",
         kPython,
         {"python3", "-c", "import ctypes, time; ctypes.CDLL(None).prctl(15, b'x) (y\\tz', 0, 0, 0); time.sleep(120)"},
         kUser1,
         kUser1},
        {"python busy", kPython, {"python3", "-c", busyCode}, kUser2, kUser2, 19, false, false, true},
    };
    for (Spec& s : specs) Start(std::move(s));
    // A zombie: a child that exits and is not waited for.
    const pid_t z = ::fork();
    if (z == 0) {
      ::setpriority(PRIO_PROCESS, 0, 0);
      ::_exit(0);
    }
    zombie_ = z;
    Settle();
  }

  static void TearDownTestSuite() {
    for (const Spawned& s : spawned_) ::kill(s.pid, SIGKILL);
    for (const Spawned& s : spawned_) ::waitpid(s.pid, nullptr, 0);
    if (zombie_ > 0) ::waitpid(zombie_, nullptr, 0);
    // The terminal's background child is its session leader's: gone with it.
    if (ptyMaster_ >= 0) ::close(ptyMaster_);
    spawned_.clear();
    zombie_ = 0;
    ::umount2("/etc/passwd", MNT_DETACH);
    ::umount2("/etc/group", MNT_DETACH);
    ptyMaster_ = -1;
    delete dir_;
    dir_ = nullptr;
  }

  static void Start(Spec spec) {
    std::string slave;
    if (spec.tty) {
      ptyMaster_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(ptyMaster_, 0);
      ASSERT_EQ(::grantpt(ptyMaster_), 0);
      ASSERT_EQ(::unlockpt(ptyMaster_), 0);
      slave = ::ptsname(ptyMaster_);
    }
    std::vector<char*> argv;
    for (std::string& a : spec.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (spec.setsid || spec.tty) ::setsid();
      if (spec.tty) {
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0) ::_exit(120);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2) ::close(fd);
      } else {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // Always set: a test run under `nice` must not show in the STAT column.
      ::setpriority(PRIO_PROCESS, 0, spec.nice);
      if (spec.ruid != 0 || spec.euid != 0) {
        ::setgroups(0, nullptr);
        if (::setresgid(spec.ruid, spec.euid, spec.euid) != 0) ::_exit(121);
        if (::setresuid(spec.ruid, spec.euid, spec.euid) != 0) ::_exit(122);
      }
      ::execv(spec.path.c_str(), argv.data());
      ::_exit(127);
    }
    spawned_.push_back(Spawned{std::move(spec), pid});
  }

  static std::optional<std::pair<char, std::string>> StateAndRss(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string rss;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = line;
    }
    return std::make_pair(text[close + 2], rss);
  }

  // Until every process has started its interpreter and sleeps with a
  // resident size that holds still; then the stopped one is stopped.
  static void Settle() {
    std::map<pid_t, std::string> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool settled = true;
      for (const Spawned& s : spawned_) {
        const auto st = StateAndRss(s.pid);
        const std::string exe = fs::read_symlink("/proc/" + std::to_string(s.pid) + "/exe").string();
        const bool interpreter = exe.find(s.spec.path == kPhp ? "php" : "python") != std::string::npos;
        const bool started = s.spec.busy ? fs::exists(busyMark_) : st && st->first == 'S';
        if (!st || !interpreter || !started) {
          settled = false;
          continue;
        }
        if (last[s.pid] != st->second) settled = false;  // the busy one too: its start-up is over
        last[s.pid] = st->second;
      }
      if (settled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (const Spawned& s : spawned_) {
      if (s.spec.stop) ::kill(s.pid, SIGSTOP);
    }
    for (const Spawned& s : spawned_) {
      if (!s.spec.stop) continue;
      for (int i = 0; i < 100 && StateAndRss(s.pid).value_or(std::make_pair('?', std::string())).first != 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // Our processes and the terminal leader's background child.
  static std::map<int64_t, const Spec*> Controlled() {
    std::map<int64_t, const Spec*> out;
    for (const Spawned& s : spawned_) out[s.pid] = &s.spec;
    static const Spec kZombie{"zombie", "", {}};
    static const Spec kBackground{"terminal background child", kPhp, {}};
    out[zombie_] = &kZombie;
    for (const Spawned& s : spawned_) {
      if (!s.spec.tty) continue;
      std::ifstream children("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children");
      for (int64_t child = 0; children >> child;) out[child] = &kBackground;
    }
    return out;
  }

  struct Reading {
    PsColumns columns;
    std::string line;
    uint64_t startTicks = 0;
  };

  static std::map<int64_t, Reading> Ours(const ProcessTable& table, PsForm form, const std::vector<int64_t>& pids) {
    std::map<int64_t, Reading> out;
    if (form == PsForm::Aux) {
      for (const ProcessBrief& b : table.List()) {
        if (auto s = table.Snapshot(b.id, form)) out[b.id.pid] = Reading{s->columns, s->line, s->id.startTicks};
      }
    } else {
      for (int64_t pid : pids) {
        if (auto s = table.SnapshotPid(pid, form)) out[pid] = Reading{s->columns, s->line, s->id.startTicks};
      }
    }
    return out;
  }

  static std::map<int64_t, std::string> Ps(PsForm form, const std::vector<int64_t>& pids) {
    std::vector<std::string> argv = {"ps", "aux"};
    if (form == PsForm::Audit) {
      std::string list;
      for (int64_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
      argv = {"ps", "-o", "user,pid,%cpu,%mem,vsz,rss,tt,stat,start,stime,cmd", "-p", list};
    }
    ProcessRunner runner;
    const ExecResult r = runner.Run(argv);
    EXPECT_TRUE(r.ok()) << r.err;
    std::map<int64_t, std::string> lines;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      const auto w = Words(line);
      if (w.size() >= 2) lines[std::stoll(w[1])] = line;
    }
    return lines;
  }

  // One round: ours, ps, ours; every comparison the header describes.
  static void CompareRound(PsForm form) {
    PasswdUserDatabase users;
    ProcTable table(users);
    std::vector<int64_t> pids;
    const auto controlled = Controlled();
    for (const auto& [pid, spec] : controlled) pids.push_back(pid);
    pids.push_back(1);
    pids.push_back(2);
    pids.push_back(4194999);  // no such process: neither lists it

    const auto before = Ours(table, form, pids);
    const auto ps = Ps(form, pids);
    const auto after = Ours(table, form, pids);

    EXPECT_FALSE(before.contains(4194999));
    EXPECT_FALSE(ps.contains(4194999));
    size_t comparedControlled = 0;
    size_t comparedOther = 0;
    for (const auto& [pid, psLine] : ps) {
      const auto a = before.find(pid);
      const auto b = after.find(pid);
      if (a == before.end() || b == after.end() || a->second.startTicks != b->second.startTicks) continue;
      const auto it = controlled.find(pid);
      const bool mine = it != controlled.end();
      const Fields fa = FromColumns(a->second.columns, pid);
      const Fields fb = FromColumns(b->second.columns, pid);
      const size_t startWords = Words(a->second.columns.Start).size();
      const auto fp = FromLine(psLine, startWords);
      ASSERT_TRUE(fp) << "unexpected ps line: " << psLine;
      const std::string who = (mine ? it->second->name : std::string("pid")) + " " + std::to_string(pid);
      for (size_t i = 0; i < fa.cols.size(); ++i) {
        const std::string& va = fa.cols[i];
        const std::string& vb = fb.cols[i];
        const std::string& vp = fp->cols[i];
        const std::string name = kNames[i];
        if (name == "%CPU") {
          if (!mine) continue;
          // An idle process's share only falls as it ages; a busy one's
          // follows the scheduler, and ps reads the clock before the process.
          const double slack = it->second->busy ? std::max(1.0, Number(va) / 10) : 0.1;
          const double lo = std::min(Number(va), Number(vb)) - slack;
          const double hi = std::max(Number(va), Number(vb)) + slack;
          EXPECT_TRUE(Number(vp) >= lo - 1e-9 && Number(vp) <= hi + 1e-9)
              << who << " %CPU: ps " << vp << ", ours " << va << " then " << vb;
          continue;
        }
        if (name == "TIME" && form == PsForm::Aux) {
          if (!mine) continue;
          EXPECT_TRUE(Seconds(vp) >= std::min(Seconds(va), Seconds(vb)) &&
                      Seconds(vp) <= std::max(Seconds(va), Seconds(vb)))
              << who << " TIME: ps " << vp << ", ours " << va << " then " << vb;
          continue;
        }
        const bool stable = name == "USER" || name == "PID" || name == "TTY" || name == "START" ||
                            (name == "TIME" && form == PsForm::Audit);
        if (!mine && !stable) continue;
        if (va != vb) {
          const bool mayMove = !mine || (it->second->busy && (name == "STAT" || name == "RSS" || name == "%MEM"));
          EXPECT_TRUE(mayMove) << who << " " << name << " moved: " << va << " then " << vb;
          continue;
        }
        EXPECT_EQ(vp, va) << who << " " << name << "\n ps:   " << psLine << "\n ours: " << a->second.line;
      }
      // A kernel worker's name follows the work it does, in between our reads too.
      const bool kernelThread = !mine && fa.command.starts_with('[') && fa.command.ends_with(']');
      if (fa.command == fb.command && !kernelThread) {
        EXPECT_EQ(fp->command, fa.command) << who << " COMMAND\n ps:   " << psLine << "\n ours: " << a->second.line;
      }
      if (mine) {
        ++comparedControlled;
        if (std::getenv("VX_PS_DIFF_VERBOSE") != nullptr) {
          std::printf("ps:   %.300s\nours: %.300s\n", psLine.c_str(), a->second.line.c_str());
        }
        // The whole line, byte for byte; %CPU and TIME (checked above within
        // their tolerance) masked where ps saw other values than ours.
        std::string ours = a->second.line;
        std::string theirs = psLine;
        const bool moved = fp->cols[2] != fa.cols[2] || (form == PsForm::Aux && fp->cols[9] != fa.cols[9]);
        if (a->second.line != b->second.line || moved) {
          const size_t timeWord = 8 + startWords;
          for (size_t w : form == PsForm::Aux ? std::vector<size_t>{timeWord, 2} : std::vector<size_t>{2}) {
            ours = MaskWord(ours, w);
            theirs = MaskWord(theirs, w);
          }
        }
        EXPECT_EQ(theirs, ours) << who << " whole line";
      } else {
        ++comparedOther;
      }
    }
    // Every process the test started was seen by both (the terminal's child included).
    for (const auto& [pid, spec] : controlled) {
      EXPECT_TRUE(ps.contains(pid)) << spec->name << " " << pid << " not listed by ps";
      EXPECT_TRUE(before.contains(pid)) << spec->name << " " << pid << " not in our table";
    }
    EXPECT_GE(comparedControlled, controlled.size());
    if (form == PsForm::Aux) {
      EXPECT_GT(comparedOther, 10u);
    }
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<Spawned> spawned_;
  static inline pid_t zombie_ = 0;
  static inline int ptyMaster_ = -1;
  static inline std::string busyMark_;
};

TEST_F(PsDifferentialTest, AuxMatchesPsInUtf8Locale) {
  ScopedEnv env("LC_ALL", "C.UTF-8");
  CompareRound(PsForm::Aux);
}

TEST_F(PsDifferentialTest, AuxMatchesPsInCLocale) {
  ScopedEnv env("LC_ALL", "C");
  CompareRound(PsForm::Aux);
}

TEST_F(PsDifferentialTest, AuditListingMatchesPsForThoseProcesses) {
  ScopedEnv env("LC_ALL", "C.UTF-8");
  CompareRound(PsForm::Audit);
}

TEST_F(PsDifferentialTest, AuditListingMatchesPsInCLocale) {
  ScopedEnv env("LC_ALL", "C");
  CompareRound(PsForm::Audit);
}

// The states the comparison relies on are really there, so a table that only
// ever sees sleeping processes cannot pass.
TEST_F(PsDifferentialTest, TheStartedProcessesShowTheirStatesAndUsers) {
  ScopedEnv env("LC_ALL", "C.UTF-8");
  PasswdUserDatabase users;
  ProcTable table(users);
  std::map<std::string, ProcessSnapshot> byName;
  for (const Spawned& s : spawned_) {
    auto snap = table.SnapshotPid(s.pid, PsForm::Aux);
    ASSERT_TRUE(snap) << s.spec.name;
    byName[s.spec.name] = *snap;
  }
  EXPECT_EQ(byName["python terminal"].columns.Stat, "Ss+");
  EXPECT_TRUE(byName["python terminal"].columns.Tty.starts_with("pts/"));
  EXPECT_EQ(byName["python nice +10"].columns.Stat, "SN");
  EXPECT_EQ(byName["python nice -5"].columns.Stat, "S<");
  EXPECT_EQ(byName["python session leader"].columns.Stat, "Ss");
  EXPECT_EQ(byName["python threads"].columns.Stat, "Sl");
  EXPECT_EQ(byName["python stopped"].columns.Stat, "T");
  EXPECT_EQ(byName["python locked"].columns.Stat, "SL");
  EXPECT_EQ(byName["python long title"].columns.User, "vx\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(byName["python big memory"].columns.User, std::to_string(kWiderUser));
  EXPECT_EQ(byName["php tab in argument"].columns.User, "vxptlon+");
  EXPECT_EQ(byName["python odd title"].columns.User, std::to_string(kHugeUser));
  EXPECT_EQ(byName["python huge title"].columns.User, std::to_string(kNoUser));
  EXPECT_EQ(byName["python other euid"].columns.User, "vxpt02");
  EXPECT_EQ(byName["python other euid"].uid, kUser1);
  EXPECT_EQ(byName["python other euid"].euid, kUser2);
  EXPECT_GE(byName["python big memory"].columns.Vsz, 1'000'000);
  EXPECT_GE(byName["python big memory"].columns.Rss, 100'000);
  EXPECT_EQ(byName["python odd comm"].comm, "x) (y\tz");
  EXPECT_EQ(byName["php title set"].columns.Command.rfind("php-fpm: pool \"www\" 'x' (title set)", 0), 0u);
  const std::vector<std::string> odd = byName["python odd title"].argv;
  ASSERT_EQ(odd.size(), 11u);
  EXPECT_EQ(odd[3], "new\nline");
  EXPECT_EQ(odd[6], Bytes({'b', 'a', 'd', 0xff, 0xfe, 'x'}));
  EXPECT_GT(byName["python huge title"].line.size(), 131000u);
  auto zombie = table.SnapshotPid(zombie_, PsForm::Aux);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->columns.Stat, "Z");
  EXPECT_TRUE(zombie->columns.Command.ends_with("] <defunct>")) << zombie->columns.Command;
  // Both listings find the interpreters by their executables.
  const auto isInterpreter = [](int64_t, std::string_view exe) {
    return exe.find("/php") != std::string_view::npos || exe.find("/python") != std::string_view::npos;
  };
  for (const auto& list : {table.List(), table.ListWhere(isInterpreter)}) {
    size_t interpreters = 0;
    for (const ProcessBrief& b : list) {
      for (const Spawned& s : spawned_) {
        if (b.id.pid == s.pid && isInterpreter(b.id.pid, b.exe)) ++interpreters;
      }
    }
    EXPECT_EQ(interpreters, spawned_.size());
  }
  const auto wanted = table.ListWhere(isInterpreter);
  const auto all = table.List();
  EXPECT_LT(wanted.size(), all.size());
  for (const ProcessBrief& b : wanted) EXPECT_TRUE(isInterpreter(b.id.pid, b.exe)) << b.exe;
}

}  // namespace
}  // namespace vx::processanalysis
