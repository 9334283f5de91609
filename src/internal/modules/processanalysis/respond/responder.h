#pragma once
// The acts that follow a decision: killing a group's processes, signing a
// file, reporting incidents, renewing a file's times. Each act is done on what
// was pinned when the facts were gathered: processes through their handles
// (checked again right before the signal), files through the descriptors that
// were hashed. A name is never opened again to act on it.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/incidents/signature_queue.h"
#include "internal/modules/processanalysis/scan/host_files.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/scan/script_file.h"
#include "internal/modules/processanalysis/scan/system_files.h"
#include "internal/modules/processanalysis/status/counters.h"
#include "internal/wiring/paths.h"
#include "pkg/common/files.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// A program that running code starts, taken once inside the process's root
// without following a link at its name and without opening it, checked on
// that descriptor (a regular file owned by the process's user, above uid
// 1000), and only then opened for reading through it.
struct StartedProgram {
  std::string path;  // as the code names it
  std::string name;  // the kernel's name for the file that was opened
  std::shared_ptr<UniqueFd> fd;
  struct stat st{};
};

// Opens the first of `paths` that exists, as the group's first process sees
// it; nullopt when none does, or (with a log line, once per user and program
// where `logged` remembers it) when it is not a regular file of that
// process's user.
[[nodiscard]] std::optional<StartedProgram> OpenStartedProgram(const GroupProcessInfo& group,
                                                               const std::vector<std::string>& paths,
                                                               ReportedOnce* logged = nullptr,
                                                               const HostFiles& files = RealFiles());

struct ResponderOptions {
  // A directory only root may write to, for the private copies that are
  // signed (the running-codes directory).
  std::string privateDir = kDefaultRunningCodesDir;
  std::string procRoot = kDefaultProcRoot;
  // Contents never signed (the host's package files and system programs).
  SystemFilesOptions systemFiles;
  // Where the signature tool runs, off the thread that detects; null: on
  // the caller's thread.
  std::shared_ptr<SignatureQueue> signing;
  // The files the response asks about and acts on; null: the real ones.
  const HostFiles* files = nullptr;
};

struct ResponseMode {
  // Report-only: every check runs, but each kill and signature is only
  // logged ("Would kill process [PID] ...") and counted; no incident is sent.
  // Read in one place: Responder::Carry.
  bool reportOnly = false;
  // Where kills, signatures and incidents are counted; null: nowhere outside.
  std::shared_ptr<ModuleCounters> counters;
};

// What report-only mode says in place of an act: `line`, once per `key`
// (an empty line: nothing), counted under `counter` (null: not counted).
// With `heldBack`, a repeat is held back and counted as a log repeat.
struct Would {
  Would() = default;
  Would(std::string k, std::string l, std::atomic<uint64_t>* c = nullptr, std::string_view h = {})
      : key(std::move(k)), line(std::move(l)), counter(c), heldBack(h) {}
  std::string key;
  std::string line;
  std::atomic<uint64_t>* counter = nullptr;
  std::string_view heldBack;
};

class Responder {
 public:
  Responder(CommunicationHandler& handler, ResponderOptions options, ResponseMode mode = {});

  // The one place where report-only mode differs: every decision and check
  // is made the same way before it. The act runs and its answer is returned;
  // in report-only mode `would` is said instead, `rehearsed` (what follows
  // the act, when it does not wait for it) runs, and the answer is whether
  // `would` was said now.
  bool Carry(const Would& would, const std::function<bool()>& act, const std::function<void()>& rehearsed = {});

  // Kills, in list order, the group's processes that are still the listed
  // ones (and that still run `file`, where that can be seen); stops at a
  // validating process and spares processes whose id and user id are both
  // 1000 or below. Reports "Killed" with the processes that were killed, and
  // nothing when none was. Answers how many were killed.
  size_t Kill(const GroupProcessInfo& group, const ScriptFile* file);

  // Every signature below is made from a file a hosting user controls: none
  // is made when its content is that of a package file or system program of
  // the host (SystemFiles); the refusal is logged and counted.

  // Signs a private copy of what was hashed (`file`) and, when the tool made
  // a signature, reports "Inspecting" (the group as it is now).
  void Inspect(const GroupProcessInfo& group, const ScriptFile& file);

  // Signs one of the daemon's own files (a running-code file, a private copy
  // of it when signed later: the caller removes it) and, when the tool made
  // a signature, reports "Inspecting" (the group as it is now).
  void InspectOwnFile(const GroupProcessInfo& group, const std::string& path);

  // Runs `job`, which asks the signature tool, on the signing queue (at once
  // when there is none); not when a job of `key` waits or runs already.
  void Sign(std::string key, std::function<void()> job);

  // Signs and publishes a private copy of a started program; the tool's
  // output, nullopt when no signature may be made of it (logged), or why the
  // tool failed.
  [[nodiscard]] Result<std::optional<std::string>> SignStartedProgram(const StartedProgram& program);

  // Kills every process of user `uid` whose executable or open files are the
  // file `st` describes (device and inode), each through its own checked
  // handle. Answers how many were killed.
  size_t KillUsersOfFile(const struct stat& st, uid_t uid, const std::string& name);

  // Renews a file's access and modification times through its descriptor.
  static void Touch(int fd, const std::string& name, const HostFiles& files);
  void Touch(int fd, const std::string& name) const { Touch(fd, name, files_); }

 private:
  struct Copy {
    std::string path;
    std::string md5;
    uint64_t size = 0;
    UniqueFd fd;  // the copy, open for reading
  };
  void SignCopyOf(const GroupProcessInfo& group, const ScriptFile& file);
  void SignOwnFile(const GroupProcessInfo& group, const std::string& path);
  // A copy of `fd`'s content in the private directory (0600), checked to
  // hash to `md5` when that is given.
  [[nodiscard]] Result<Copy> PrivateCopy(int fd, const std::string& name, const std::string& md5);
  // False (logged, counted) when no signature may be made of content
  // `md5`/`size`, which `name` holds and `fd` reads.
  [[nodiscard]] bool MaySign(const std::string& name, const std::string& md5, uint64_t size, int fd);

  CommunicationHandler& handler_;
  const ResponderOptions options_;
  const bool reportOnly_;
  const std::shared_ptr<ModuleCounters> counters_;
  const std::shared_ptr<SystemFiles> systemFiles_;
  std::atomic<bool> signingFullLogged_{false};
  const HostFiles& files_;
};

}  // namespace vx::processanalysis
