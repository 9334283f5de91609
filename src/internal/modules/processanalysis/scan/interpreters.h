#pragma once
// Interpreters are known by the program a process runs (/proc/PID/exe), not by
// its title, which the process writes itself. A program is an interpreter when
// its file name says so (php8.2, python3, lsphp, ...) or when it is one of the
// configured interpreter binaries by what it is: the very file, a file with
// the same ELF build-id (a copy, renamed, moved, or with bytes appended), or
// a byte-for-byte copy of one that has no build-id. The dynamic loader is
// known the same way: run as a program, it runs the program its arguments
// name.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/scan/invocation.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

struct InterpreterMatch {
  Interpreter interpreter = Interpreter::None;
  std::string path;  // the interpreter binary it is (the exe path itself when known by name)
  // Where the interpreter's own arguments begin in the process's: 0, or
  // after the dynamic loader and its options when the loader started it.
  size_t argvStart = 0;
  // The program is the dynamic loader (interpreter None): what it runs is
  // named by its arguments.
  bool loader = false;
};

// The ELF build-id note of the file `fd` reads (hex), "" when it has none or
// is no ELF file, an error when it cannot be read. Reads the headers and the
// note segments only, at most a few dozen kilobytes.
[[nodiscard]] std::optional<std::string> ReadBuildId(int fd);

class InterpreterCatalog {
 public:
  // `paths`: the interpreter binaries to recognise copies of (links are
  // followed). They are examined again at most every `refresh`.
  explicit InterpreterCatalog(std::vector<std::string> paths, std::chrono::seconds refresh = std::chrono::seconds(60),
                              SteadyClock clock = RealSteadyClock());

  void SetPaths(std::vector<std::string> paths);

  // `exe` is the target of the process's exe link, `exeLink` that link
  // itself (/proc/PID/exe), through which the program is examined: its
  // headers once per file version, its whole content only when it has no
  // build-id and the size of a known interpreter that has none either.
  [[nodiscard]] InterpreterMatch Identify(const std::string& exe, const std::string& exeLink);
  // The same for a program file held by `fd` (O_PATH is enough): a program
  // the loader was asked to run. Never opens it unless it is a regular file.
  [[nodiscard]] InterpreterMatch IdentifyFile(int fd);

  // Content comparisons done so far (for tests and the log).
  [[nodiscard]] uint64_t hashed() const;
  // Files whose headers were read for their build-id (for tests and the log).
  [[nodiscard]] uint64_t headersRead() const;

 private:
  struct Known {
    std::string path;
    Interpreter interpreter;  // None for a loader
    bool loader;
    dev_t dev;
    ino_t ino;
    off_t size;
    std::string buildId;  // "" when it has none
  };
  using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t>;  // dev, ino, size, mtime
  void RefreshLocked() REQUIRES(mu_);
  [[nodiscard]] InterpreterMatch IdentifyLocked(const struct stat& st, const std::function<int()>& open) REQUIRES(mu_);
  [[nodiscard]] std::optional<std::string> HashOfLocked(const struct stat& st, const std::function<int()>& open)
      REQUIRES(mu_);
  [[nodiscard]] std::optional<std::string> BuildIdOfLocked(const struct stat& st, const std::function<int()>& open)
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::string> paths_ GUARDED_BY(mu_);
  std::vector<Known> known_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> loaded_ GUARDED_BY(mu_);
  // MD5 and build-id by file version: a binary is read once.
  std::map<FileKey, std::string> hashes_ GUARDED_BY(mu_);
  std::map<FileKey, std::string> buildIds_ GUARDED_BY(mu_);
  uint64_t hashed_ GUARDED_BY(mu_) = 0;
  uint64_t headersRead_ GUARDED_BY(mu_) = 0;
  const std::chrono::seconds refresh_;
  const SteadyClock clock_;
};

}  // namespace vx::processanalysis
