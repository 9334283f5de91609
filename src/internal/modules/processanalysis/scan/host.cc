#include "internal/modules/processanalysis/scan/host.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>

namespace vx::processanalysis {
namespace {

std::optional<std::string> ReadLinkText(const std::string& path) {
  auto target = ReadLinkAt(AT_FDCWD, path);
  if (!target) return std::nullopt;
  return std::move(*target);
}

// Real and effective user from a status file's "Uid:" line.
bool ParseUids(std::string_view status, int64_t& uid, int64_t& euid) {
  size_t pos = status.find("\nUid:");
  if (status.starts_with("Uid:")) pos = 0;
  if (pos == std::string_view::npos) return false;
  std::string_view line = status.substr(pos + (pos == 0 ? 4 : 5));
  line = line.substr(0, line.find('\n'));
  int64_t values[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    line.remove_prefix(b);
    const size_t e = std::min(line.find_first_of(" \t"), line.size());
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + e, values[k]);
    if (ec != std::errc() || ptr != line.data() + e) return false;
    line.remove_prefix(e);
  }
  uid = values[0];
  euid = values[1];
  return true;
}

std::string OwnRootKey(const std::string& procRoot) {
  struct stat st{};
  if (::stat("/", &st) != 0) return "?";
  return fmt::format("{}:{}:{}", ReadLinkText(procRoot + "/self/ns/mnt").value_or(""), st.st_dev, st.st_ino);
}

}  // namespace

std::optional<ProcessSnapshot> ProcSnapshotTable::SnapshotPid(int64_t pid, PsForm) const {
  const std::string dir = procRoot_ + "/" + std::to_string(pid);
  ProcessSnapshot s;
  s.id.pid = pid;
  const auto start = ReadStartTicks(procRoot_, pid);
  if (!start) return std::nullopt;
  s.id.startTicks = *start;
  const auto status = ReadProcFile(dir + "/status");
  if (!status || !ParseUids(*status, s.uid, s.euid)) return std::nullopt;
  if (auto exe = ReadLinkText(dir + "/exe")) s.exe = std::move(*exe);
  struct stat st{};
  if (::stat((dir + "/exe").c_str(), &st) == 0) {
    s.exeDev = st.st_dev;
    s.exeIno = st.st_ino;
  }
  const auto cmdline = ReadProcFile(dir + "/cmdline");
  if (!cmdline) return std::nullopt;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    s.argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // All of it read while the process was the one with this start time.
  if (ReadStartTicks(procRoot_, pid) != s.id.startTicks) return std::nullopt;
  return s;
}

std::optional<ProcessSnapshot> ProcSnapshotTable::Snapshot(const ProcessIdentity& id, PsForm form) const {
  auto s = SnapshotPid(id.pid, form);
  if (!s || s->id != id) return std::nullopt;
  return s;
}

Result<std::string> SystemUserDatabase::NameOf(int64_t uid) const {
  if (uid < 0 || uid > std::numeric_limits<uint32_t>::max()) return Fail("user: unknown userid {}", uid);
  return GetUsernameFromUid(static_cast<uint32_t>(uid));
}

Result<std::string> SystemUserDatabase::HomeOf(const std::string& name) const {
  return Fail("home directory of {} is not looked up", name);
}

RealHost::RealHost(RealHostOptions options)
    : procRoot_(std::move(options.procRoot)),
      table_(options.table ? std::move(options.table) : std::make_shared<const ProcSnapshotTable>(procRoot_)),
      users_(options.users ? std::move(options.users) : std::make_shared<const SystemUserDatabase>()),
      catalog_(std::move(options.interpreterPaths)),
      ownRoot_(OwnRootKey(procRoot_)) {}

InterpreterMatch RealHost::Identify(const ProcessSnapshot& process) {
  if (process.exe.empty()) return {};
  return catalog_.Identify(process.exe, procRoot_ + "/" + std::to_string(process.id.pid) + "/exe");
}

Result<std::shared_ptr<ProcessHandle>> RealHost::Pin(const ProcessSnapshot& process) {
  auto pinned = PinnedProcess::Pin(PinnedIdentity{process.id, process.uid, process.exeDev, process.exeIno}, procRoot_);
  if (!pinned) return Fail(pinned.error());
  return std::shared_ptr<ProcessHandle>(std::move(*pinned));
}

std::string RealHost::RootKey(const ProcessHandle& process) {
  auto ns = process.ReadEntryLink("ns/mnt");
  auto root = process.OpenEntry("root", O_PATH | O_DIRECTORY);
  struct stat st{};
  if (!ns || !root || ::fstat(root->get(), &st) != 0) return fmt::format("unknown root of process {}", process.pid());
  const std::string key = fmt::format("{}:{}:{}", *ns, st.st_dev, st.st_ino);
  return key == ownRoot_ ? std::string() : key;
}

long RealHost::TicksPerSecond() const {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

double RealHost::SecondsSinceBoot() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> InterpreterPaths(const std::vector<std::string>& processNames) {
  std::vector<std::string> out = processNames;
  for (const char* pattern : {"/usr/bin/python*", "/usr/local/bin/python*", "/bin/python*"}) {
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        const std::string p = g.gl_pathv[i];
        if (InterpreterOfName(p) == Interpreter::Python) out.push_back(p);
      }
    }
    ::globfree(&g);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vx::processanalysis
