/*
 * Walks the process directories under a proc root and hands the callback those processes that have
 * a given file, known by device and inode, as their executable or behind an open descriptor. The
 * caller's filter sees pid and uid first, so the descriptor search runs only for accepted
 * processes; pinning and a second search follow. A process that fails a step is passed over
 * without an error.
 */
#include "internal/modules/processanalysis/scan/file_users.h"

#include <dirent.h>
#include <unistd.h>

#include "pkg/common/files.h"
#include "pkg/util/proc_dir.h"

namespace vx::processanalysis {
namespace {

// Whether the process (under `procDir`) runs or holds the file (dev, ino).
bool UsesFile(const std::string& procDir, dev_t dev, ino_t ino) {
  struct stat st{};
  // Stat follows the link to the running file itself, so a renamed or unlinked executable still
  // matches.
  if (::stat((procDir + "/exe").c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  const std::string fdDir = procDir + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fdDir.c_str()), ::closedir);
  if (!d) return false;
  const int dfd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    // Flags 0 make fstatat follow the descriptor's link to the open file; a descriptor closed
    // meanwhile just fails here.
    if (::fstatat(dfd, e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

int64_t RealUid(const std::string& procDir) {
  auto status = ReadProcFile(procDir + "/status");
  if (!status) return -1;
  auto uid = ParseUidFromStatus(*status);
  return uid ? *uid : -1;
}

}  // namespace

Status ForEachUserOfFile(const std::string& procRoot, dev_t dev, ino_t ino,
                         const std::function<bool(const ProcessOwner&)>& wanted,
                         const std::function<void(const ProcessOwner&, ProcessHandle&)>& each) {
  const pid_t self = ::getpid();
  return ForEachProcessDir(procRoot, [&](const ProcDirEntry& e) {
    const std::string dir = procRoot + "/" + e.name;
    ProcessOwner p{e.pid, e.pid == self, RealUid(dir)};
    if (!wanted(p) || !UsesFile(dir, dev, ino)) return;
    const auto start = ReadStartTicks(procRoot, p.pid);
    if (!start) return;
    struct stat exe{};
    PinnedIdentity id{{p.pid, *start}, p.uid, 0, 0};
    if (::stat((dir + "/exe").c_str(), &exe) == 0) {
      id.exeDev = exe.st_dev;
      id.exeIno = exe.st_ino;
    }
    auto pinned = PinnedProcess::Pin(id, procRoot);
    // Looked at again once held: the process the handle holds uses the file.
    if (!pinned || !UsesFile(dir, dev, ino)) return;
    each(p, **pinned);
  });
}

}  // namespace vx::processanalysis
