/*
 * Loads a running daemon with processes of a second hosting user and measures from outside how
 * fast it still kills another user's known malware. PrepareUserAttacks lays out accounts, scripts
 * and the verdict beforehand; RunUserAttacks then measures a quiet phase and each load in turn,
 * starting a helper program, probing, reading the figures and ending the helper before the next.
 * The figures come from /proc, the daemon's PID and status files and, when a MemoryCage is passed,
 * its cgroup. The cage holds the process from construction to destruction, so it has to outlive
 * the phases it measures.
 */
#include "support/user_attacks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kMalware[] = "<?php\n// vx-bounds: another user's known malware\nsleep(60);\n";
constexpr char kStatusFile[] = "/var/lib/vantrixo/ProcessAnalysis/status.json";

// An unreadable file gives the same empty string as an empty one, and callers take both as no
// data. Reading to the end of the stream matters for /proc files, which report a size of 0.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Meant for kernel control files: without O_CREAT a missing file is a failure, and the value goes
// out in a single write so the kernel sees it whole. A failing close counts as a failure too.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

long StatusKb(pid_t pid, const std::string& key) {
  // The newline put in front lets the first line match the same "\nKEY:" pattern as the others, so
  // a key is found only at the start of a line.
  const std::string status = "\n" + Slurp(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  // Skips the newline, the key and the colon, 7 characters for VmRSS; atol then passes over the
  // blanks and stops before "kB".
  return std::atol(status.c_str() + at + key.size() + 2);
}

// Reads the text as pairs of words and compares whole keys, so "oom_kill_disable 0" is not taken
// for oom_kill. A missing key gives 0.
uint64_t KeyedValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string k, v; in >> k >> v;) {
    if (k == key) return std::stoull(v);
  }
  return 0;
}

bool IsCgroup2(const std::string& path) {
  struct statfs s{};
  return ::statfs(path.c_str(), &s) == 0 && s.f_type == CGROUP2_SUPER_MAGIC;
}

// The cgroup path of `pid` in the v2 hierarchy ("0::PATH"), or in the v1
// hierarchy that has `controller`.
std::optional<std::string> CgroupOf(pid_t pid, const std::string& controller) {
  std::istringstream in(Slurp(fmt::format("/proc/{}/cgroup", pid)));
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string list = line.substr(a + 1, b - a - 1);
    // The v2 line has an empty controller list: "0::/a" has its colons at 1 and 2, which leaves ""
    // as the list and "/a" as the path. With a controller given, the list is split at commas and
    // compared name by name, so "4:cpu,memory:/x" matches memory but a longer name containing it
    // does not.
    bool match = controller.empty() ? list.empty() : false;
    std::istringstream names(list);
    for (std::string n; !controller.empty() && std::getline(names, n, ',');) match |= n == controller;
    if (match) return line.substr(b + 1);
  }
  return std::nullopt;
}

// Mount point and mounted root of the v1 hierarchy with the memory controller.
std::optional<std::pair<std::string, std::string>> MemoryV1Mount() {
  std::istringstream in(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // The number of optional fields before the "-" varies, so the filesystem type and the super
    // options are counted from the dash. The root and the mount point stand before those fields
    // and keep the fixed indexes 3 and 4.
    auto dash = std::find(w.begin(), w.end(), "-");
    if (dash == w.end() || dash + 3 >= w.end() || *(dash + 1) != "cgroup") continue;
    std::istringstream opts(*(dash + 3));
    for (std::string o; std::getline(opts, o, ',');) {
      if (o == "memory") return std::pair{w[4], w[3]};
    }
  }
  return std::nullopt;
}

// Turns a cgroup path into a directory below the mount. When only a subtree is mounted, its root
// is cut off first: with root "/box", the path "/box/a" becomes mount + "/a". A path of "/" gives
// the mount itself, without a trailing slash.
std::string Under(const std::string& mount, const std::string& root, const std::string& path) {
  std::string rel = path;
  if (root != "/" && rel.starts_with(root)) rel = rel.substr(root.size());
  return mount + (rel == "/" ? "" : rel);
}

}  // namespace

const char* AttackName(UserAttack a) {
  switch (a) {
    case UserAttack::LongArguments: return "long-arguments";
    case UserAttack::InlineCodes: return "inline-codes";
    case UserAttack::Descriptors: return "descriptors";
    case UserAttack::Starting: return "starting";
  }
  return "?";
}

void PrepareUserAttacks(const DaemonProcess& d) {
  // Appends to the files as they stand in the namespace, so the scenario user entered by
  // PrepareServer is kept.
  d.Put("/etc/passwd", ReadFile(d.Host("/etc/passwd")) +
                           fmt::format("{0}:x:{1}:{1}::{2}:/bin/sh\n", kAttackerUser, kAttackerUid, kAttackerHome));
  d.Put("/etc/group", ReadFile(d.Host("/etc/group")) + fmt::format("{0}:x:{1}:\n", kAttackerUser, kAttackerUid));
  const std::string home = kAttackerHome;
  d.Put(home + "/sleep.php", "<?php\n// vx-bounds: the attacker's own script\nsleep(600);\n");
  d.Put(home + "/unknown.php", "<?php\n// vx-bounds: never opened\nsleep(600);\n");
  // Opening a FIFO for reading waits until some process opens it for writing, so a process can be
  // held at this file before it gets to unknown.php.
  const fs::path fifo = d.Host(home + "/fifo.ini");
  ::mkfifo(fifo.c_str(), 0644);
  for (const auto& p : {d.Host(home), d.Host(home + "/sleep.php"), d.Host(home + "/unknown.php"), fifo}) {
    (void)::chown(p.c_str(), kAttackerUid, kAttackerUid);
  }
  (void)PutUserScript(d, "malware.php", kMalware);
  // The verdict is stored for the same content as the script just written; the two must stay
  // equal. Every probe depends on it, hence the exception instead of a run that measures nothing.
  if (auto s = PutVerdict(d, std::string(kScenarioHome) + "/malware.php", kMalware, 2); !s) {
    throw std::runtime_error("malware verdict: " + s.error().message());
  }
}

// The argument order is the helper's command line for each mode. The returned pid is the helper's,
// not that of a php process, and the caller has to kill and reap it.
pid_t StartUserAttack(const DaemonProcess& d, UserAttack attack, const AttackSize& s) {
  const std::string helper = d.ProgramInside(std::string(VX_TEST_PROGRAMS_DIR) + "/vx_user_load");
  const std::string home = kAttackerHome;
  std::vector<std::string> argv;
  switch (attack) {
    case UserAttack::LongArguments:
      argv = {helper, "argv", std::to_string(s.argvProcesses), std::to_string(s.argvBytes), home + "/sleep.php"};
      break;
    case UserAttack::InlineCodes:
      argv = {helper,
              "codes",
              std::to_string(s.codes),
              std::to_string(s.codesAtOnce),
              fmt::format("{}", s.codesSeconds),
              std::to_string(s.codeBytes)};
      break;
    case UserAttack::Descriptors:
      argv = {helper,
              "fds",
              std::to_string(s.fdProcesses),
              std::to_string(s.fdsEach),
              home + "/fifo.ini",
              home + "/unknown.php"};
      break;
    case UserAttack::Starting:
      argv = {helper,
              "fresh",
              std::to_string(s.freshProcesses),
              home + "/fifo.ini",
              home + "/unknown.php",
              fmt::format("{}", s.freshSeconds)};
      break;
  }
  return d.SpawnInside(argv, kAttackerUid, home);
}

// Processes may end while /proc is walked: an unreadable exe link skips the entry, and an empty
// status file does not count. Matching the start of the executable's name covers versioned names
// such as php8.1.
int PhpProcessesOf(uid_t uid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const std::string exe = fs::read_symlink(e.path() / "exe", lec).filename().string();
    if (lec || !exe.starts_with("php")) continue;
    const std::string status = Slurp((e.path() / "status").string());
    const size_t at = status.find("\nUid:");
    // The first number after "Uid:" is the real user ID; atol stops at the tab before the
    // effective one.
    if (at != std::string::npos && std::atol(status.c_str() + at + 5) == static_cast<long>(uid)) ++n;
  }
  return n;
}

// The clock starts before the spawn, so php's own start-up is part of the answer.
std::optional<double> MalwareKillSeconds(const DaemonProcess& d, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  const pid_t p = d.SpawnInside({"php", "-n", "malware.php"}, kScenarioUid, kScenarioHome);
  const auto st = WaitChild(p, limit);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) {
    ::kill(p, SIGKILL);
    (void)WaitChild(p, std::chrono::seconds(5));
    return std::nullopt;
  }
  // Only death by SIGKILL counts, 128 + 9 = 137. A script that ended its sleep by itself or failed
  // to start is reported like a timeout.
  if (*st != 128 + SIGKILL) return std::nullopt;
  return s;
}

pid_t DaemonPid(const DaemonProcess& d) {
  const std::string text = d.PidFileText();
  return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

long PeakRssKb(pid_t pid) { return StatusKb(pid, "VmHWM"); }
long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }
// Writing 5 to clear_refs sets VmHWM back to the current resident size. Failure is ignored; the
// peak then still includes earlier phases.
void ResetPeakRss(pid_t pid) { (void)WriteText(fmt::format("/proc/{}/clear_refs", pid), "5"); }

double LastScanMs(const DaemonProcess& d) {
  const std::string text = ReadFile(d.Host(kStatusFile));
  // With exceptions off, an empty or half-written status file parses to a discarded value, which
  // is not an object and so gives -1.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("scans") || !j["scans"].contains("duration_ms")) return -1;
  return j["scans"]["duration_ms"].get<double>();
}

std::vector<PhaseFigures> RunUserAttacks(const DaemonProcess& d, const AttackSize& size, const MemoryCage* cage,
                                         int probes, std::chrono::milliseconds probeLimit,
                                         const std::vector<UserAttack>& attacks) {
  std::vector<PhaseFigures> out;
  // Read once, so the figures of all phases belong to this one process.
  const pid_t daemon = DaemonPid(d);
  // Counts the php processes before the malware starts and keeps the highest count of the phase.
  // Each call adds either one time to kills or one to missed, so together they give the number of
  // probes.
  auto probe = [&](PhaseFigures& f) {
    f.attackerProcesses = std::max(f.attackerProcesses, PhpProcessesOf(kAttackerUid));
    if (auto s = MalwareKillSeconds(d, probeLimit)) {
      f.kills.push_back(*s);
    } else {
      ++f.missed;
    }
  };
  auto finish = [&](PhaseFigures& f) {
    f.peakRssKb = PeakRssKb(daemon);
    f.rssKb = RssKb(daemon);
    f.scanMs = LastScanMs(d);
    f.alive = ::kill(daemon, 0) == 0;
    // The counter runs from the making of the cage, so a kill in one phase shows in the later ones
    // as well.
    f.oomKills = cage != nullptr ? cage->OomKills() : 0;
    out.push_back(f);
  };
  {
    // The baseline: the same probes without any load, for comparison with the phases that follow.
    PhaseFigures quiet;
    quiet.name = "quiet";
    ResetPeakRss(daemon);
    for (int i = 0; i < probes; ++i) probe(quiet);
    finish(quiet);
  }
  for (UserAttack a : attacks) {
    PhaseFigures f;
    f.name = AttackName(a);
    ResetPeakRss(daemon);
    const pid_t helper = StartUserAttack(d, a, size);
    // How many php processes must be up before probing starts. Where processes come and go, half
    // the nominal number is enough: with the defaults 40 / 2 = 20 for both Starting and
    // InlineCodes, against the full 30 and 60 for the other two.
    const int expected = a == UserAttack::LongArguments ? size.argvProcesses
                         : a == UserAttack::Descriptors ? size.fdProcesses
                         : a == UserAttack::Starting    ? size.freshProcesses / 2
                                                        : std::max(1, size.codesAtOnce / 2);
    // After a minute the phase goes on with whatever is running; attackerProcesses shows how many
    // there were.
    const auto ready = Clock::now() + std::chrono::seconds(60);
    while (PhpProcessesOf(kAttackerUid) < expected && Clock::now() < ready) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The helper is polled without waiting, and only once the minimum number of probes is done, so
    // a short load still gets `probes` of them and a long one gets more.
    if (a == UserAttack::InlineCodes) {
      // Throughout the attack: it ends by itself once its last code has run.
      for (int i = 0; i < probes || !WaitChild(helper, std::chrono::milliseconds(0)); ++i) probe(f);
    } else {
      for (int i = 0; i < probes; ++i) probe(f);
    }
    // Has to come before the helper is killed, so that the resident size is read before the other
    // loads are taken away.
    finish(f);
    // Its php processes go with it.
    ::kill(helper, SIGKILL);
    (void)WaitChild(helper, std::chrono::seconds(10));
    // Waits for the php processes to disappear, so that leftovers do not count towards the next
    // phase's expected number or load its probes.
    const auto gone = Clock::now() + std::chrono::seconds(20);
    while (PhpProcessesOf(kAttackerUid) > 0 && Clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return out;
}

std::string FiguresText(const std::vector<PhaseFigures>& phases) {
  std::string out;
  for (const auto& f : phases) {
    // -1 marks a phase in which no probe was killed in time.
    const double worst = f.kills.empty() ? -1 : *std::max_element(f.kills.begin(), f.kills.end());
    std::string kills;
    for (double k : f.kills) kills += fmt::format("{}{:.2f}", kills.empty() ? "" : ",", k);
    out += fmt::format(
        "phase={} attacker_php={} peak_rss_kb={} rss_kb={} last_scan_ms={:.1f} kills_s=[{}] worst_kill_s={:.2f} "
        "missed={} alive={} oom_kills={}\n",
        f.name, f.attackerProcesses, f.peakRssKb, f.rssKb, f.scanMs, kills, worst, f.missed, f.alive ? 1 : 0,
        f.oomKills);
  }
  return out;
}

// Every failure leaves its reason in why_ and dir_ empty, and an empty dir_ makes OomKills and
// PeakBytes answer 0.
MemoryCage::MemoryCage(pid_t pid, uint64_t bytes) : pid_(pid) {
  if (::geteuid() != 0) {
    why_ = "needs root";
    return;
  }
  // The test's own pid in the name keeps cages of concurrent test processes apart.
  const std::string name = fmt::format("vx-user-bounds-{}", ::getpid());
  std::string unified;
  // A pure v2 system mounts the hierarchy at the first path, a mixed v1 and v2 system at the
  // second.
  for (const char* c : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (IsCgroup2(c)) {
      unified = c;
      break;
    }
  }
  const auto own = CgroupOf(pid, "");
  if (!unified.empty() && own && Slurp(unified + "/cgroup.controllers").find("memory") != std::string::npos) {
    // Below the root: the only cgroup that may hold processes and hand
    // controllers to its children at once.
    const std::string control = unified + "/cgroup.subtree_control";
    // Written only when the controller is not yet enabled, and remembered, so that the destructor
    // withdraws just what was added here.
    if (Slurp(control).find("memory") == std::string::npos) {
      if (!WriteText(control, "+memory")) {
        why_ = "cannot enable the memory controller below the cgroup v2 root";
        return;
      }
      enabledMemory_ = true;
    }
    v2_ = true;
    dir_ = unified + "/" + name;
    // The way back for the process: "/a" gives unified + "/a/cgroup.procs", while "/" adds nothing
    // between the two.
    formerProcs_ = unified + (*own == "/" ? "" : *own) + "/cgroup.procs";
  } else if (auto mount = MemoryV1Mount(); mount) {
    // The cage is made below the test process's own cgroup, but the way back leads to the cgroup
    // of `pid`, which may be a different one.
    const auto mine = CgroupOf(::getpid(), "memory");
    const auto theirs = CgroupOf(pid, "memory");
    if (!mine || !theirs) {
      why_ = "no memory cgroup in /proc/PID/cgroup";
      return;
    }
    dir_ = Under(mount->first, mount->second, *mine) + "/" + name;
    formerProcs_ = Under(mount->first, mount->second, *theirs) + "/cgroup.procs";
  } else {
    why_ = "neither cgroup v2 with the memory controller nor a cgroup v1 memory hierarchy is mounted";
    return;
  }
  if (::mkdir(dir_.c_str(), 0755) != 0) {
    why_ = fmt::format("mkdir {}: {}", dir_, std::strerror(errno));
    dir_.clear();
    return;
  }
  const std::string limit = std::to_string(bytes);
  // The limit is set while the cgroup is still empty, so the process is never in it without one.
  const bool limited = v2_ ? WriteText(dir_ + "/memory.max", limit) : WriteText(dir_ + "/memory.limit_in_bytes", limit);
  // Both settings precede the move below: swap is closed so that memory cannot escape the limit
  // that way, and v1 takes over existing charges only at the moment a process is moved. Their
  // results are ignored because a kernel may lack these files.
  if (v2_) {
    (void)WriteText(dir_ + "/memory.swap.max", "0");
  } else {
    // What the process already holds is charged here too.
    (void)WriteText(dir_ + "/memory.move_charge_at_immigrate", "3");
  }
  if (!limited || !WriteText(dir_ + "/cgroup.procs", std::to_string(pid))) {
    why_ = fmt::format("cannot limit {} or move process {} into it", dir_, pid);
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

MemoryCage::~MemoryCage() {
  if (dir_.empty()) return;
  (void)WriteText(formerProcs_, std::to_string(pid_));
  // A cgroup that still holds processes cannot be removed, so the process is moved out first and
  // EBUSY is retried, up to 50 times 100 ms, about 5 seconds. Another error ends the loop at once.
  for (int i = 0; i < 50 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Comes after the removal, so the controller is withdrawn from the parent once the cage no
  // longer uses it.
  if (enabledMemory_) {
    const std::string unified = fs::path(dir_).parent_path().string();
    (void)WriteText(unified + "/cgroup.subtree_control", "-memory");
  }
}

uint64_t MemoryCage::OomKills() const {
  if (dir_.empty()) return 0;
  // Both versions list the count under the key oom_kill, in different files; where the kernel does
  // not report it, the answer is 0.
  return KeyedValue(Slurp(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control")), "oom_kill");
}

uint64_t MemoryCage::PeakBytes() const {
  if (dir_.empty()) return 0;
  // memory.peak is missing on older v2 kernels; the empty text then gives 0 instead of reaching
  // stoull, which would throw.
  const std::string text = Slurp(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
  return text.empty() ? 0 : std::stoull(text);
}

}  // namespace vx::testing
