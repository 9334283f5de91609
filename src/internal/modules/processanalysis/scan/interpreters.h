#pragma once
// Interpreters are known by the program a process runs (/proc/PID/exe), not by
// its title, which the process writes itself. A program is an interpreter when
// its file name says so (php8.2, python3, lsphp, ...) or when it is the very
// file, or a byte-for-byte copy, of one of the configured interpreter binaries:
// a renamed copy of php is still php.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/scan/invocation.h"
#include "pkg/util/clock.h"

namespace vx::processanalysis {

struct InterpreterMatch {
  Interpreter interpreter = Interpreter::None;
  std::string path;  // the interpreter binary it is (the exe path itself when known by name)
};

class InterpreterCatalog {
 public:
  // `paths`: the interpreter binaries to recognise copies of (links are
  // followed). They are examined again at most every `refresh`.
  explicit InterpreterCatalog(std::vector<std::string> paths, std::chrono::seconds refresh = std::chrono::seconds(60),
                              SteadyClock clock = RealSteadyClock());

  void SetPaths(std::vector<std::string> paths);

  // `exe` is the target of the process's exe link, `exeLink` that link
  // itself (/proc/PID/exe), through which the program is examined and, only
  // when its size is that of a known interpreter, read.
  [[nodiscard]] InterpreterMatch Identify(const std::string& exe, const std::string& exeLink);

  // Content comparisons done so far (for tests and the log).
  [[nodiscard]] uint64_t hashed() const;

 private:
  struct Known {
    std::string path;
    Interpreter interpreter;
    dev_t dev;
    ino_t ino;
    off_t size;
  };
  void RefreshLocked();
  [[nodiscard]] std::optional<std::string> HashOfLocked(const struct stat& st, const std::function<int()>& open);

  mutable std::mutex mu_;
  std::vector<std::string> paths_;                               // guarded by mu_
  std::vector<Known> known_;                                     // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> loaded_;  // guarded by mu_
  // MD5 by (dev, ino, size, mtime): a binary is read once.
  std::map<std::tuple<dev_t, ino_t, off_t, int64_t>, std::string> hashes_;  // guarded by mu_
  uint64_t hashed_ = 0;                                                     // guarded by mu_
  const std::chrono::seconds refresh_;
  const SteadyClock clock_;
};

}  // namespace vx::processanalysis
