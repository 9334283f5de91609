#pragma once
// An in-memory host for the pipeline tests: processes with their identity,
// exact arguments and descriptors, handles that record the signals they would
// send, and a process's root and working directory standing for real
// directories of the test.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/scan/host.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"

namespace vx::processanalysis::testing {

// A descriptor entry of a fake process.
inline ProcessHandle::Descriptor FakeFd(int number, std::string link, mode_t mode = S_IFREG | 0644) {
  ProcessHandle::Descriptor d;
  d.number = number;
  d.link = std::move(link);
  d.mode = mode;
  return d;
}

class FakeHandle : public ProcessHandle {
 public:
  PinnedIdentity id;
  bool gone = false;          // exited (or its PID now belongs to another process)
  bool refuseSignal = false;  // a signal fails although the process is there
  std::string rootDir = "/";  // the real directory that stands for its root
  std::string rootLink = "/";
  std::string cwdLink = "/";
  std::vector<Descriptor> fds;
  std::map<int, std::string> fdFiles;  // what "fd/N" opens
  std::map<int, int> fdFlags;          // the flags "fdinfo/N" shows (O_RDONLY when not given)
  int64_t gid = -1;                    // real group id (-1: the user id)
  std::vector<gid_t> groups;           // supplementary groups
  mutable std::mutex mu;
  mutable std::vector<int> signals;  // guarded by mu

  [[nodiscard]] const PinnedIdentity& identity() const override { return id; }
  mutable int checks = 0;  // calls of Check and Alive
  mutable int alives = 0;
  [[nodiscard]] Status Check() const override {
    ++checks;
    if (gone) return Fail("process {} is gone or is no longer the listed process", id.id.pid);
    return Ok();
  }
  [[nodiscard]] Status Alive() const override {
    ++alives;
    if (gone) return Fail("process {} has exited", id.id.pid);
    return Ok();
  }
  [[nodiscard]] Status Signal(int sig) const override {
    if (auto s = Check(); !s) return s;
    if (refuseSignal) return Fail("signal process {}: Operation not permitted", id.id.pid);
    std::lock_guard lock(mu);
    signals.push_back(sig);
    return Ok();
  }
  [[nodiscard]] Result<UniqueFd> OpenEntry(const std::string& entry, int flags) const override {
    std::string path;
    if (entry == "status") {
      const int64_t g = gid < 0 ? id.uid : gid;
      std::string groupList;
      for (gid_t s : groups) groupList += std::to_string(s) + " ";
      return Text(fmt::format("Name:\tfake\nUid:\t{0}\t{0}\t{0}\t{0}\nGid:\t{1}\t{1}\t{1}\t{1}\nGroups:\t{2}\n", id.uid,
                              g, groupList));
    }
    if (entry.starts_with("fdinfo/") && fdFiles.contains(std::stoi(entry.substr(7)))) {
      // The real descriptor's inode and mount, with the flags it was opened with.
      const int n = std::stoi(entry.substr(7));
      UniqueFd held(::open(fdFiles.at(n).c_str(), O_PATH | O_CLOEXEC));
      if (!held.valid()) return Fail("open {}: {}", fdFiles.at(n), ErrnoText(errno));
      const auto real = ReadProcFile(fmt::format("/proc/self/fdinfo/{}", held.get())).value_or("");
      std::string out;
      for (size_t at = 0; at < real.size();) {
        const size_t nl = std::min(real.find('\n', at), real.size());
        const std::string line = real.substr(at, nl - at);
        out += line.starts_with("flags:") ? fmt::format("flags:\t0{:o}", fdFlags.contains(n) ? fdFlags.at(n) : 0100000)
                                          : line;
        out += "\n";
        at = nl + 1;
      }
      return Text(out);
    }
    if (entry == "root") {
      path = rootDir;
    } else if (entry.starts_with("fd/") && fdFiles.contains(std::stoi(entry.substr(3)))) {
      path = fdFiles.at(std::stoi(entry.substr(3)));
    } else {
      return Fail("open /fakeproc/{}/{}: no such file or directory", id.id.pid, entry);
    }
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return Fail("open {}: {}", path, ErrnoText(errno));
    if (auto s = Check(); !s) return Fail(s.error());
    return fd;
  }
  [[nodiscard]] Result<std::string> ReadEntryLink(const std::string& entry) const override {
    if (auto s = Check(); !s) return Fail(s.error());
    if (entry == "cwd") return cwdLink;
    if (entry == "root") return rootLink;
    if (entry == "ns/mnt") return std::string("mnt:[1]");
    return Fail("readlink /fakeproc/{}/{}: no such file or directory", id.id.pid, entry);
  }
  [[nodiscard]] Result<std::vector<Descriptor>> Descriptors() const override {
    if (auto s = Check(); !s) return Fail(s.error());
    ++listings;
    if (listings < opensAtListing) return std::vector<Descriptor>{};
    return fds;
  }
  mutable int listings = 0;  // descriptor listings asked for
  // The listing from which on the process holds `fds` (a process still
  // starting holds none before).
  int opensAtListing = 1;
  // A /proc text file, as a descriptor.
  [[nodiscard]] static Result<UniqueFd> Text(const std::string& text) {
    UniqueFd fd(::memfd_create("fakeproc", MFD_CLOEXEC));
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
      return Fail("memfd: {}", ErrnoText(errno));
    }
    return fd;
  }
  [[nodiscard]] std::vector<int> Signals() const {
    std::lock_guard lock(mu);
    return signals;
  }
};

// Gives a snapshot the line `ps` printed and the columns it names.
inline void ListAs(ProcessSnapshot& s, std::string line) {
  if (auto f = ParsePsLine(line)) {
    if (auto c = ColumnsOf(*f)) s.columns = std::move(*c);
  }
  s.line = std::move(line);
}

struct FakeProcess {
  ProcessSnapshot snapshot;
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  std::string rootKey;  // "" : the daemon's own root
};

class FakeTable : public ProcessTable {
 public:
  std::map<int64_t, FakeProcess>* procs = nullptr;
  [[nodiscard]] std::vector<ProcessBrief> List() const override {
    std::vector<ProcessBrief> out;
    for (const auto& [pid, p] : *procs) out.push_back({p.snapshot.id, p.snapshot.comm, p.snapshot.exe});
    return out;
  }
  [[nodiscard]] std::optional<ProcessSnapshot> Snapshot(const ProcessIdentity& id, PsForm form) const override {
    auto s = SnapshotPid(id.pid, form);
    if (!s || s->id != id) return std::nullopt;
    return s;
  }
  [[nodiscard]] std::optional<ProcessSnapshot> SnapshotPid(int64_t pid, PsForm) const override {
    auto it = procs->find(pid);
    if (it == procs->end() || it->second.handle->gone) return std::nullopt;
    return it->second.snapshot;
  }
};

class FakeUsers : public UserDatabase {
 public:
  std::map<int64_t, std::string> names{{0, "root"}, {33, "www-data"}, {1000, "alice"}, {1500, "vxuser"}};
  [[nodiscard]] Result<std::string> NameOf(int64_t uid) const override {
    auto it = names.find(uid);
    if (it == names.end()) return Fail("user: unknown userid {}", uid);
    return it->second;
  }
  [[nodiscard]] Result<std::string> HomeOf(const std::string& name) const override {
    return Fail("no home for {}", name);
  }
};

class FakeHost : public Host {
 public:
  std::map<int64_t, FakeProcess> procs;
  FakeTable table;
  FakeUsers users;
  // Executables known as a copy of an interpreter, by exe path.
  std::map<std::string, InterpreterMatch> copies;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'800'000'000);
  double sinceBoot = 1000;

  FakeHost() { table.procs = &procs; }

  // A process of `uid` running `argv` under the executable `exe`, started
  // `startTicks` ticks after boot.
  FakeProcess& Add(int64_t pid, int64_t uid, std::string exe, std::vector<std::string> argv, std::string cwd = "/",
                   uint64_t startTicks = 50'000) {
    FakeProcess& p = procs[pid];
    p.snapshot.id = {pid, startTicks};
    p.snapshot.uid = uid;
    p.snapshot.euid = uid;
    p.snapshot.exe = std::move(exe);
    p.snapshot.argv = std::move(argv);
    p.handle->id = PinnedIdentity{p.snapshot.id, uid, 0, 0};
    p.handle->cwdLink = std::move(cwd);
    return p;
  }

  [[nodiscard]] const ProcessTable& Table() const override { return table; }
  [[nodiscard]] const UserDatabase& Users() const override { return users; }
  [[nodiscard]] InterpreterMatch Identify(const ProcessSnapshot& s) override {
    if (auto it = copies.find(s.exe); it != copies.end()) return it->second;
    const Interpreter i = InterpreterOfName(s.exe);
    return i == Interpreter::None ? InterpreterMatch{} : InterpreterMatch{i, s.exe};
  }
  [[nodiscard]] Result<std::shared_ptr<ProcessHandle>> Pin(const ProcessSnapshot& s) override {
    auto it = procs.find(s.id.pid);
    if (it == procs.end() || it->second.handle->gone) return Fail("process {} has exited", s.id.pid);
    return std::shared_ptr<ProcessHandle>(it->second.handle);
  }
  [[nodiscard]] std::string RootKey(const ProcessHandle& h) override {
    auto it = procs.find(h.pid());
    return it == procs.end() ? std::string() : it->second.rootKey;
  }
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override { return now; }
  [[nodiscard]] long TicksPerSecond() const override { return 100; }
  [[nodiscard]] double SecondsSinceBoot() const override { return sinceBoot; }
};

}  // namespace vx::processanalysis::testing
