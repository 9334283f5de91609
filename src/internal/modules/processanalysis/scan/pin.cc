/*
 * Binds a process id to an identity (start ticks, user id, program file) and answers questions
 * about the process: which files it holds open or mapped, and whether it is still the same one.
 * Operations read or open something under /proc/PID and then call Check, so a result taken from a
 * reused PID is discarded; Signal checks before it acts. Searches of the descriptor table pass
 * through Walk, which takes a grant from WalkBudget, lets WalkFds examine that many entries,
 * returns the rest through Settle, and keeps its position in an Answer under walkMu_ so that a
 * later call can go on from there.
 */
#include "internal/modules/processanalysis/scan/pin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace vx::processanalysis {
namespace {

// Through syscall(): older C libraries have no wrappers.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signal 0 delivers nothing and only tests whether the process exists. A pidfd stays with the
// process it was opened for, even when the PID number is used again.
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The fields of a /proc/PID/stat text after the command name, field 3 first.
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> out;
  // The last ')' is the one that counts, since the name may contain others: in "7 (a) b) S 1" the
  // fields start at "S". Element i of the result is therefore field i + 3.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

// Text that is not a number gives 0, because from_chars leaves `v` untouched on failure.
uint64_t Number(std::string_view text) {
  uint64_t v = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A walk ends in one of three ways: `found` is set, `next` is the descriptor to go on from, or
// neither, when the table was read to its end.
struct FdWalk {
  std::optional<int> found;
  int next = -1;  // the first descriptor not walked; -1: the end was reached
  size_t walked = 0;
};

// The descriptors of `fdDir` (a /proc/PID/fd) from number `from` on, at most
// `max` of them, in ascending order, until `isIt` says yes. The directory's
// offset is the descriptor number plus 2, so a walk starts where another
// stopped without reading what lies before.
Result<FdWalk> WalkFds(const std::string& fdDir, int from, size_t max,
                       const std::function<bool(int dirfd, const char* name)>& isIt) {
  UniqueFd dir(::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail("open {}: {}", fdDir, ErrnoText(errno));
  // Offsets 0 and 1 belong to "." and "..", so descriptor 0 is at offset 2 and a walk from 100
  // seeks to 102.
  if (::lseek(dir.get(), static_cast<off_t>(from) + 2, SEEK_SET) < 0) {
    return Fail("seek {}: {}", fdDir, ErrnoText(errno));
  }
  FdWalk w;
  alignas(8) char buf[32768];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", fdDir, ErrnoText(errno));
    }
    if (n == 0) return w;
    for (long at = 0; at < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Dirent64*>(buf + at);
      // Records vary in length, so the step comes from the record itself and must be taken before
      // any `continue`.
      at += e->reclen;
      int fd = -1;
      const size_t len = std::strlen(e->name);
      const auto [ptr, ec] = std::from_chars(e->name, e->name + len, fd);
      // Skips "." and ".." as well as numbers below `from`; none of them counts as walked.
      if (ec != std::errc() || ptr != e->name + len || fd < from) continue;
      // Tested before isIt, so `next` names a descriptor that has not been examined. If exactly
      // `max` remain, the loop reaches the end instead and the walk counts as whole.
      if (w.walked == max) {
        w.next = fd;
        return w;
      }
      ++w.walked;
      if (isIt(dir.get(), e->name)) {
        w.found = fd;
        return w;
      }
    }
  }
}

// The key under which a negative answer is kept. The directory's identity and times are part of
// it, so an entry added, removed or renamed there makes a new question and the old answer no
// longer applies. The line break after the name lets HoldsDeleted compare the name alone.
std::string DirQuestion(const std::string& name, const struct stat* dir) {
  if (dir == nullptr) return name + "\n-";
  return fmt::format("{}\n{}:{}:{}.{}:{}.{}", name, dir->st_dev, dir->st_ino, dir->st_mtim.tv_sec, dir->st_mtim.tv_nsec,
                     dir->st_ctim.tv_sec, dir->st_ctim.tv_nsec);
}

}  // namespace

bool StartedWithin(const ProcessIdentity& id, double seconds) {
  struct timespec now{};
  // Start ticks count from boot with suspended time included, as CLOCK_BOOTTIME does. With 100
  // ticks a second, startTicks 12000 is 120 s after boot; at 125 s the process is 5 s old.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return false;
  const long tick = ::sysconf(_SC_CLK_TCK);
  if (tick <= 0) return false;
  const double started = static_cast<double>(id.startTicks) / static_cast<double>(tick);
  const double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  return up - started < seconds;
}

// Reads from the descriptor's current position up to the first match or the end. `lines` receives
// the number of lines examined, the matching one and an unterminated last one included; it is not
// written when a read fails.
Result<bool> HasLineEnding(int fd, std::string_view suffix, size_t* lines) {
  // A line longer than this is judged by its end alone.
  constexpr size_t kCarry = 8192;
  std::string carry;
  char buf[65536];
  size_t count = 0;
  auto ends = [&suffix](std::string_view line) { return line.ends_with(suffix); };
  bool found = false;
  while (!found) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: {}", ErrnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        // Only the tail is kept, which bounds memory and is enough to test how the line ends.
        if (carry.size() > kCarry) carry.erase(0, carry.size() - kCarry);
        break;
      }
      ++count;
      if (carry.empty()) {
        found = ends(chunk.substr(0, nl));
      } else {
        // A line split over two reads is joined before the test, so "x (del" followed by "eted)"
        // still matches " (deleted)".
        carry.append(chunk.substr(0, nl));
        found = ends(carry);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (found) break;
    }
  }
  if (!found && !carry.empty()) {
    ++count;
    found = ends(carry);
  }
  if (lines != nullptr) *lines = count;
  return found;
}

// Each user has a share of entries that refills at perUser per period and is capped at perUser.
// The return value is how many entries may be read now, and 0 means ask again later. The charge is
// made here in advance; callers correct it with Settle.
size_t WalkBudget::Take(int64_t uid, const ProcessIdentity& who, size_t want, bool resumable) {
  const auto now = options_.now();
  const double full = static_cast<double>(options_.perUser);
  MutexLock lock(mu_);
  if (shares_.size() > 4096) {
    // Forgetting a share that is full, idle and has no one waiting costs no budget, because a new
    // share starts full.
    std::erase_if(shares_, [&](const auto& e) {
      return e.second.waiting.empty() && e.second.entries >= full && now - e.second.at > 2 * options_.period;
    });
  }
  auto [it, fresh] = shares_.try_emplace(uid);
  Share& s = it->second;
  if (fresh) {
    s.entries = full;
    s.at = now;
  } else if (now > s.at) {
    // With perUser 1000, half a period adds 500, and the sum stops at 1000.
    const double periods = std::chrono::duration<double>(now - s.at) / options_.period;
    s.entries = std::min(full, s.entries + periods * full);
    s.at = now;
  }
  if (want == 0) return 0;
  // Small requests are granted even when the share is spent, and take no part in the turns below.
  // The share may go below zero, which makes larger requests wait longer.
  if (want <= options_.small) {
    // Room for what a process opens between counting and walking; what is
    // not walked comes back (Settle).
    s.entries -= static_cast<double>(options_.small);
    return options_.small;
  }
  // The start ticks keep a new process with a reused PID from inheriting the turn of the old one.
  const Key key{who.pid, who.startTicks};
  // A process that stopped asking has gone (or no longer needs a walk).
  std::erase_if(s.waiting, [&](const auto& w) { return now - w.second > 3 * options_.period; });
  // A process that had its turn stands back while others of the same user wait. If A was granted
  // and B was deferred, A gets 0 until B has been served or has left the waiting list.
  if (s.served.contains(key)) {
    if (!s.waiting.empty()) {
      ++deferred_;
      return 0;
    }
    s.served.clear();  // everyone had a turn: the next round
  }
  size_t granted = 0;
  if (resumable) {
    // A resumable walk can use a part: want 5000, perWalk 4096 and 1200.5 entries left grant 1200.
    // Below one entry it waits.
    granted = s.entries >= 1 ? std::min({want, options_.perWalk, static_cast<size_t>(s.entries)}) : 0;
  } else if (s.entries >= static_cast<double>(want) || s.entries >= full) {
    granted = want;
  }
  if (granted == 0) {
    s.waiting.try_emplace(key, now);
    ++deferred_;
    return 0;
  }
  s.entries -= static_cast<double>(granted);
  s.served.insert(key);
  s.waiting.erase(key);
  return granted;
}

// `unused` may be negative, which charges more than Take did. A refund does not lift the share
// above perUser.
void WalkBudget::Settle(int64_t uid, int64_t unused) {
  MutexLock lock(mu_);
  auto it = shares_.find(uid);
  if (it == shares_.end()) return;
  it->second.entries =
      std::min(static_cast<double>(options_.perUser), it->second.entries + static_cast<double>(unused));
}

Result<std::string> ReadLinkAt(int dirfd, const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dirfd, path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail("readlink {}: {}", path, ErrnoText(errno));
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return Fail("readlink {}: target too long", path);
    buf.resize(buf.size() * 2);
  }
}

// Returns at most `max` bytes, without telling whether more followed. With kOnePiece a short read
// is taken as the end, which saves the extra read that would return 0. nullopt means the open or a
// read failed; an empty file gives an empty string.
std::optional<std::string> ReadProcFileAt(int dir, const char* name, size_t max, ProcFile form) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    const size_t want = std::min(sizeof buf, max - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
    if (n == 0 || (form == ProcFile::kOnePiece && static_cast<size_t>(n) < want)) break;
  }
  return out;
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  constexpr size_t kMax = size_t{1} << 20;
  // One byte more than the limit is asked for, so that a text of exactly 1 MiB is accepted and a
  // longer one is recognised and refused rather than cut.
  auto text = ReadProcFileAt(AT_FDCWD, path.c_str(), kMax + 1, ProcFile::kOnePiece);
  if (text && text->size() > kMax) return std::nullopt;
  return text;
}

std::optional<uint64_t> ReadStartTicks(const std::string& procRoot, int64_t pid) {
  const auto stat = ReadProcFile(procRoot + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its last ')' start with field 3.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Each pass strips one field, and field 22 is the start time in clock ticks since boot. A text
  // that ends earlier gives nullopt.
  for (int field = 3; field <= 22; ++field) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      uint64_t ticks = 0;
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end.
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

Result<std::shared_ptr<PinnedProcess>> PinnedProcess::Pin(const PinnedIdentity& identity, std::string procRoot,
                                                          std::shared_ptr<WalkBudget> budget) {
  if (identity.id.pid <= 0) return Fail("no process id");
  // Opened before the identity is compared: if the PID already belonged to another process, Check
  // sees different start ticks and Pin fails. Once it passes, the pidfd refers to the listed
  // process.
  UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(identity.id.pid)));
  if (!pidfd.valid() && errno == ESRCH) return Fail("process {} has exited", identity.id.pid);
  // ENOSYS (an old kernel), EMFILE/ENFILE: pinned by identity alone.
  std::shared_ptr<PinnedProcess> p(
      new PinnedProcess(identity, std::move(procRoot), std::move(pidfd), std::move(budget)));
  if (auto s = p->Check(); !s) return Fail(s.error());
  return p;
}

std::string PinnedProcess::Dir() const { return procRoot_ + "/" + std::to_string(identity_.id.pid); }

Status PinnedProcess::Matches() const {
  const int64_t pid = identity_.id.pid;
  // An unreadable stat gives nullopt, which is unequal to any tick count, so a vanished process
  // fails here too.
  if (ReadStartTicks(procRoot_, pid) != identity_.id.startTicks) {
    return Fail("process {} is gone or is no longer the listed process", pid);
  }
  const auto status = ReadProcFile(Dir() + "/status");
  const auto uid = status ? ParseUidFromStatus(*status) : Result<int64_t>(Fail("no status"));
  if (!uid || *uid != identity_.uid) return Fail("process {} no longer runs as user {}", pid, identity_.uid);
  // Device and inode both 0 mean that no program was recorded, and the comparison is left out.
  // stat follows the exe link to the running file itself, so a new file at the same path does not
  // match.
  if (identity_.exeDev != 0 || identity_.exeIno != 0) {
    struct stat st{};
    if (::stat((Dir() + "/exe").c_str(), &st) != 0 || st.st_dev != identity_.exeDev || st.st_ino != identity_.exeIno) {
      return Fail("process {} no longer runs the listed program", pid);
    }
  }
  return Ok();
}

Status PinnedProcess::Alive() const {
  if (pidfd_.valid()) {
    if (PidfdSignal(pidfd_.get(), 0) != 0) {
      return Fail("process {} has exited", identity_.id.pid);
    }
    return Ok();
  }
  if (ReadStartTicks(procRoot_, identity_.id.pid) != identity_.id.startTicks) {
    return Fail("process {} has exited", identity_.id.pid);
  }
  return Ok();
}

// The reads come first and the liveness test after them: a process that is
// still there afterwards (not reaped, so its PID not reusable) was the one
// whose /proc entries were read.
Status PinnedProcess::Check() const {
  if (auto s = Matches(); !s) return s;
  return Alive();
}

Status PinnedProcess::Signal(int sig) const {
  if (auto s = Check(); !s) return s;
  // Through the pidfd the signal goes to the pinned process itself; without one, kill addresses
  // the number that Check has just confirmed.
  const int rc = pidfd_.valid() ? PidfdSignal(pidfd_.get(), sig) : ::kill(static_cast<pid_t>(identity_.id.pid), sig);
  if (rc != 0) return Fail("signal {} to process {}: {}", sig, identity_.id.pid, ErrnoText(errno));
  return Ok();
}

Result<UniqueFd> PinnedProcess::OpenEntry(const std::string& entry, int flags) const {
  const std::string path = Dir() + "/" + entry;
  // The open comes first and Check second: if the PID is still the pinned process afterwards, the
  // opened entry was its own. On failure UniqueFd closes the descriptor.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return Fail("open {}: {}", path, ErrnoText(errno));
  if (auto s = Check(); !s) return Fail(s.error());
  return fd;
}

Result<std::string> PinnedProcess::ReadEntryLink(const std::string& entry) const {
  auto target = ReadLinkAt(AT_FDCWD, Dir() + "/" + entry);
  if (!target) return target;
  if (auto s = Check(); !s) return Fail(s.error());
  return target;
}

PinnedProcess::Activity PinnedProcess::ActivityNow() const {
  Activity a;
  struct stat fd{};
  // The kernel gives the number of open descriptors as the size (since 6.2).
  if (::stat((Dir() + "/fd").c_str(), &fd) == 0) a.open = static_cast<uint64_t>(fd.st_size);
  const auto stat = ReadProcFile(Dir() + "/stat");
  const auto f = stat ? StatFields(*stat) : std::vector<std::string_view>();
  // minflt, majflt, utime, stime: fields 10, 12, 14 and 15.
  if (f.size() < 13) return Activity{};
  // Index is field number minus 3: minflt, field 10, is f[7], and stime, field 15, is f[12].
  a.faults = Number(f[7]) + Number(f[9]);
  a.ticks = Number(f[11]) + Number(f[12]);
  return a;
}

// Needs walkMu_ held, as the Answer is shared between calls. A number means found, nullopt means
// the whole table was walked without a match, and an error means the question is still open, for
// instance because the budget ran out.
Result<std::optional<int>> PinnedProcess::Walk(Answer& a, const std::string& question, bool keepNegative,
                                               const std::function<bool(int dirfd, const char* name)>& isIt) const {
  const int64_t pid = identity_.id.pid;
  // Taken before the table is read, so that anything the process does during the walk shows as a
  // difference at the next call.
  const Activity now = ActivityNow();
  if (a.asked && a.question == question && a.complete) {
    // Not held when last walked whole, and nothing happened since.
    if (now.known() && now == a.at && !StartedWithin(identity_.id, kStartingSeconds)) {
      if (auto s = Check(); !s) return Fail(s.error());
      return std::optional<int>();
    }
    a = Answer{};
  }
  // A new question starts over, while the same unfinished one goes on at a.next with the activity
  // noted when it began.
  if (!a.asked || a.question != question) {
    a = Answer{};
    a.asked = true;
    a.question = question;
    a.at = now;
  } else if (!(now == a.at)) {
    a.moved = true;  // going on through a table that changed since the walk began
  }
  size_t grant = SIZE_MAX;
  if (budget_) {
    grant = budget_->Take(identity_.uid, identity_.id, now.known() ? now.open : budget_->options().perWalk, true);
    if (grant == 0) {
      return Fail("the descriptors of process {} wait for the next scan: its user's share of walks is spent", pid);
    }
  }
  auto w = WalkFds(Dir() + "/fd", a.next, grant, isIt);
  // Returns what was not used: a grant of 256 with 40 walked gives back 216, and a failed walk
  // gives back everything.
  if (budget_)
    budget_->Settle(identity_.uid, w ? static_cast<int64_t>(grant - w->walked) : static_cast<int64_t>(grant));
  if (!w) return Fail(w.error());
  // The entries may have been those of another process, so the position and the result are both
  // dropped.
  if (auto s = Check(); !s) {
    a = Answer{};
    return Fail(s.error());
  }
  if (w->found) {
    a.found = *w->found;
    a.complete = false;
    return w->found;
  }
  if (w->next >= 0) {
    // Reported as an error and not as nullopt, which callers would read as "not held".
    a.next = w->next;
    return Fail("process {} holds more descriptors than one walk takes; the rest are walked at the next scan", pid);
  }
  a.complete = true;
  a.next = 0;
  // In a table that changed, a descriptor opened below the point already passed would have been
  // missed, so this negative must not be reused.
  if (a.moved || !keepNegative) a.at = Activity{};  // never matches: walked again
  return std::optional<int>();
}

Result<bool> PinnedProcess::Holds(dev_t dev, ino_t ino) const {
  auto isIt = [dev, ino](int dirfd, const char* name) {
    struct stat st{};
    // With flags 0 fstatat follows the link, so the open file is compared and not the /proc entry.
    return ::fstatat(dirfd, name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino;
  };
  const std::string question = fmt::format("{}:{}", dev, ino);
  MutexLock lock(walkMu_);
  // Where it was found before, or where a deleted file of the script's name
  // was found (what enrichment read, asked again before a kill): that
  // descriptor alone.
  for (const Answer* known : {&holds_, &deleted_}) {
    if (!known->asked || known->found < 0 || (known == &holds_ && holds_.question != question)) continue;
    UniqueFd fdDir(::open((Dir() + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.valid() && isIt(fdDir.get(), std::to_string(known->found).c_str())) {
      if (auto s = Check(); !s) return Fail(s.error());
      return true;
    }
  }
  // The remembered descriptor no longer leads to the file, so the search must start afresh.
  if (holds_.asked && holds_.question == question && holds_.found >= 0) holds_ = Answer{};
  auto found = Walk(holds_, question, true, isIt);
  if (!found) return Fail(found.error());
  return found->has_value();
}

Result<std::optional<int>> PinnedProcess::HoldsDeleted(const std::string& name, const struct stat* dir) const {
  // The kernel appends " (deleted)" to the link text of a file that was unlinked. readlinkat
  // writes no terminating null, hence the comparison by length.
  const std::string wanted = name + " (deleted)";
  auto isIt = [&wanted](int dirfd, const char* entry) {
    char link[PATH_MAX + 32];
    const ssize_t n = ::readlinkat(dirfd, entry, link, sizeof link);
    struct stat st{};
    return n == static_cast<ssize_t>(wanted.size()) && std::memcmp(link, wanted.data(), wanted.size()) == 0 &&
           ::fstatat(dirfd, entry, &st, 0) == 0 && S_ISREG(st.st_mode);
  };
  const std::string question = DirQuestion(name, dir);
  MutexLock lock(walkMu_);
  // Found before under this name, whatever its directory looked like then.
  if (deleted_.asked && deleted_.question.starts_with(name + "\n") && deleted_.found >= 0) {
    UniqueFd fdDir(::open((Dir() + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.valid() && isIt(fdDir.get(), std::to_string(deleted_.found).c_str())) {
      if (auto s = Check(); !s) return Fail(s.error());
      return std::optional<int>(deleted_.found);
    }
    deleted_ = Answer{};
  }
  // Without the directory a rename into it could not be told: not kept.
  return Walk(deleted_, question, dir != nullptr, isIt);
}

// Only a negative answer is remembered; a positive one is read from the maps again at each call.
Result<bool> PinnedProcess::MapsDeleted(const std::string& name, const struct stat* dir) const {
  const std::string question = DirQuestion(name, dir);
  MutexLock lock(walkMu_);
  const Activity now = ActivityNow();
  if (maps_.asked && maps_.question == question && maps_.complete && dir != nullptr && now.known() && now == maps_.at &&
      !StartedWithin(identity_.id, kStartingSeconds)) {
    if (auto s = Check(); !s) return Fail(s.error());
    return false;
  }
  maps_ = Answer{};
  // How many lines the maps have is known only once read: a small part is
  // taken first and the rest charged afterwards.
  constexpr size_t kFirst = 1024;
  if (budget_ && budget_->Take(identity_.uid, identity_.id, kFirst, false) == 0) {
    return Fail("the maps of process {} wait for the next scan: its user's share of walks is spent", identity_.id.pid);
  }
  size_t lines = 0;
  Result<bool> found = Fail("not read");
  if (auto maps = OpenEntry("maps", O_RDONLY)) {
    // The leading blank makes the name match from the start of the path column: "/x/tmp/a
    // (deleted)" does not count for "/tmp/a".
    found = HasLineEnding(maps->get(), " " + name + " (deleted)", &lines);
  } else {
    found = Fail(maps.error());
  }
  // 200 lines return 824 of the 1024 taken, and 5000 lines charge another 3976.
  if (budget_) budget_->Settle(identity_.uid, static_cast<int64_t>(kFirst) - static_cast<int64_t>(lines));
  if (!found) return found;
  if (auto s = Check(); !s) return Fail(s.error());
  if (!*found) {
    maps_.asked = true;
    maps_.question = question;
    maps_.at = now;
    maps_.complete = true;
  }
  return found;
}

// Gives the whole list or an error, never a part. The walk therefore asks for a grant that is not
// resumable, and its callback returns false throughout so that no entry ends it early.
Result<std::vector<ProcessHandle::Descriptor>> PinnedProcess::Descriptors() const {
  const std::string dir = Dir() + "/fd";
  size_t grant = kMaxListed;
  if (budget_) {
    const Activity now = ActivityNow();
    // Room for what it opens meanwhile.
    const size_t want = std::min(kMaxListed, now.known() ? static_cast<size_t>(now.open) + 64 : size_t{1024});
    grant = budget_->Take(identity_.uid, identity_.id, want, false);
    if (grant == 0) {
      return Fail("the descriptors of process {} wait for the next scan: its user's share of walks is spent",
                  identity_.id.pid);
    }
  }
  std::vector<Descriptor> out;
  auto w = WalkFds(dir, 0, grant, [&out](int dfd, const char* name) {
    Descriptor fd;
    const auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), fd.number);
    if (ec != std::errc()) return false;
    auto link = ReadLinkAt(dfd, name);
    if (!link) return false;  // closed meanwhile
    fd.link = std::move(*link);
    struct stat st{};
    // When this fails the descriptor is still listed with its link, and dev, ino and mode keep
    // their initial values.
    if (::fstatat(dfd, name, &st, 0) == 0) {
      fd.dev = st.st_dev;
      fd.ino = st.st_ino;
      fd.mode = st.st_mode;
    }
    out.push_back(std::move(fd));
    return false;
  });
  if (budget_)
    budget_->Settle(identity_.uid, w ? static_cast<int64_t>(grant - w->walked) : static_cast<int64_t>(grant));
  if (!w) return Fail(w.error());
  if (w->next >= 0) {
    return Fail("process {} holds more than the {} descriptors that are listed", identity_.id.pid, grant);
  }
  if (auto s = Check(); !s) return Fail(s.error());
  return out;
}

}  // namespace vx::processanalysis
