/*
 * Answers questions about live processes from the proc file system: which interpreter one runs,
 * whether it shares the daemon's root, and how to hold on to it. Identification goes through the
 * catalog first and reads the arguments only when the executable turns out to be a dynamic loader.
 * The free function at the end gathers the binary paths that such a catalog can be given. Paths
 * below a process directory are built from the configured proc root, so a test tree can replace
 * it.
 */
#include "internal/modules/processanalysis/scan/host.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal/modules/processanalysis/scan/interpreter_registry.h"
#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"
#include "internal/modules/processanalysis/scan/script_file.h"

namespace vx::processanalysis {
namespace {

std::optional<std::string> ReadLinkText(const std::string& path) {
  auto target = ReadLinkAt(AT_FDCWD, path);
  if (!target) return std::nullopt;
  return std::move(*target);
}

// Built in the same "mount namespace:device:inode" form as RootKey, which compares the two as
// text, so both formats must change together. The "?" given when "/" cannot be read equals no such
// key, and then no process counts as sharing the daemon's root.
std::string OwnRootKey(const std::string& procRoot) {
  struct stat st{};
  if (::stat("/", &st) != 0) return "?";
  return fmt::format("{}:{}:{}", ReadLinkText(procRoot + "/self/ns/mnt").value_or(""), st.st_dev, st.st_ino);
}

}  // namespace

namespace {
ProcTable::Options TableOn(const std::string& procRoot) {
  ProcTable::Options o;
  o.procRoot = procRoot;
  return o;
}
}  // namespace

// Members are initialised in the order the class declares them: table_ borrows *users_ and
// ownRoot_ reads procRoot_, so those two must stay declared first. Destruction runs backwards, so
// the table goes before the database it refers to.
RealHost::RealHost(RealHostOptions options)
    : procRoot_(std::move(options.procRoot)),
      users_(options.users ? std::move(options.users) : std::make_shared<const PasswdUserDatabase>()),
      table_(options.table ? std::move(options.table) : std::make_shared<const ProcTable>(*users_, TableOn(procRoot_))),
      catalog_(std::move(options.interpreterPaths)),
      ownRoot_(OwnRootKey(procRoot_)),
      walkBudget_(options.walkBudget ? std::move(options.walkBudget) : std::make_shared<WalkBudget>()) {}

InterpreterMatch RealHost::Identify(const ProcessSnapshot& process) {
  if (process.exe.empty()) return {};
  const std::string dir = fmt::format("{}/{}", procRoot_, process.id.pid);
  InterpreterMatch m = catalog_.Identify(process.exe, dir + "/exe");
  if (!m.loader) return m;
  // The loader runs the program its arguments name: that program, found the
  // way the loader found it (inside the process's root, from its working
  // directory), is what the process is.
  const auto at = LoaderProgram(process.argv);
  if (!at) return {};
  const std::string& program = process.argv[*at];
  InterpreterMatch run;
  run.argvStart = *at;
  // A telling name settles it without opening a file; the path is then reported as the arguments
  // spell it.
  if (const Interpreter byName = InterpreterOfName(program); byName != Interpreter::None) {
    run.interpreter = byName;
    run.path = program;
    return run;
  }
  UniqueFd root(::open((dir + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {};
  std::string inRoot = program;
  if (!program.starts_with('/')) {
    auto cwd = ReadLinkText(dir + "/cwd");
    auto rootName = ReadLinkText(dir + "/root");
    if (!cwd || !rootName) return {};
    // Both links are read from the daemon's side, so the root's prefix is cut from the working
    // directory. With root "/srv/jail", directory "/srv/jail/app" and program "bin/x", cwd becomes
    // "/app" and the name looked up inside the root is "/app/bin/x".
    if (*rootName != "/") {
      if (!cwd->starts_with(*rootName + "/")) return {};
      cwd = cwd->substr(rootName->size());
    }
    inRoot = *cwd + "/" + program;
  }
  auto file = OpenInRoot(root.get(), inRoot, O_PATH);
  if (!file) return {};
  const InterpreterMatch known = catalog_.IdentifyFile(file->get());
  if (known.interpreter == Interpreter::None) return {};
  run.interpreter = known.interpreter;
  run.path = known.path;
  // The process must still be the one listed: its PID may have gone to
  // another since.
  if (ReadStartTicks(procRoot_, process.id.pid) != process.id.startTicks) return {};
  return run;
}

// A loader counts too, unlike in the base class: only its arguments can tell Identify which
// program it runs.
bool RealHost::IsInterpreter(int64_t pid, std::string_view exe) {
  if (exe.empty()) return false;
  const InterpreterMatch m = catalog_.Identify(std::string(exe), fmt::format("{}/{}/exe", procRoot_, pid));
  return m.interpreter != Interpreter::None || m.loader;
}

Result<std::shared_ptr<ProcessHandle>> RealHost::Pin(const ProcessSnapshot& process) {
  auto pinned = PinnedProcess::Pin(PinnedIdentity{process.id, process.uid, process.exeDev, process.exeIno}, procRoot_,
                                   walkBudget_);
  if (!pinned) return Fail(pinned.error());
  return std::shared_ptr<ProcessHandle>(std::move(*pinned));
}

std::string RealHost::RootKey(const ProcessHandle& process) {
  auto ns = process.ReadEntryLink("ns/mnt");
  auto root = process.OpenEntry("root", O_PATH | O_DIRECTORY);
  struct stat st{};
  // The pid in this text keeps two unreadable processes from sharing a key, and the text is never
  // "", which would mean the daemon's own root.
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
  (void)::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> InterpreterPaths(const std::vector<std::string>& processNames) {
  std::vector<std::string> out = processNames;
  for (const auto& family : InterpreterFamilies()) {
    for (const auto pattern : family.copyGlobs) {
      glob_t g{};
      if (::glob(std::string(pattern).c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
          const std::string p = g.gl_pathv[i];
          // A glob is wider than the name forms: "/usr/bin/python*" also finds "python3-config",
          // whose rest "3-config" is no version, so it is dropped.
          if (FamilyOf(InterpreterOfName(p)) == &family) out.push_back(p);
        }
      }
      ::globfree(&g);
    }
  }
  // The dynamic loaders, whose copies run programs as well.
  for (const char* pattern : {"/lib64/ld-*.so*", "/lib/ld-*.so*", "/lib/*-linux-gnu*/ld-*.so*", "/usr/lib64/ld-*.so*",
                              "/usr/lib/*-linux-gnu*/ld-*.so*"}) {
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vx::processanalysis
