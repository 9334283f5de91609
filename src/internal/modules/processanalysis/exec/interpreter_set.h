#pragma once
// The interpreter executables a source reports the starts of: the files the
// audit rules would watch (the configured interpreters, the php and python
// binaries of the usual directories, the executables interpreter processes
// were found running) by device and inode, and any executable named like an
// interpreter. The analysis decides each process again by its executable;
// this set only keeps every other start away from it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::processanalysis {

struct ExecutableId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const ExecutableId&) const = default;
};

class InterpreterSet {
 public:
  // `files` need not be sorted or unique.
  InterpreterSet(std::vector<ExecutableId> files, bool python);

  [[nodiscard]] const std::vector<ExecutableId>& Files() const { return files_; }
  [[nodiscard]] bool Python() const { return python_; }
  [[nodiscard]] bool Contains(ExecutableId id) const;
  // Named like an interpreter of a watched family (the registry's exec name
  // prefixes: php..., lsphp..., ea-php..., and python... when Python is watched).
  [[nodiscard]] bool NameMatches(std::string_view baseName) const;
  // The start of a process running `exe` (the target of its exe link) with
  // identity `id`.
  [[nodiscard]] bool Matches(ExecutableId id, std::string_view exe) const;

  bool operator==(const InterpreterSet&) const = default;

 private:
  std::vector<ExecutableId> files_;  // sorted, unique
  bool python_ = false;
};

// Glob patterns of each family's installed binaries, by family name, as the
// interpreter registry lists them.
[[nodiscard]] std::map<std::string, std::vector<std::string>, std::less<>> RegistryExecGlobs();

struct InterpreterSetOptions {
  // Glob patterns of interpreter binaries looked for besides the configured
  // ones, by family name; a family's are used while it is watched.
  std::map<std::string, std::vector<std::string>, std::less<>> patterns = RegistryExecGlobs();
  // Files kept at most (the kernel map holds 4096).
  size_t maxFiles = 4096;
};

// The set from the configured interpreter paths, the patterns, and the
// executables of running interpreter processes (`running`, most recent
// last; kept while room is left).
[[nodiscard]] std::shared_ptr<const InterpreterSet> BuildInterpreterSet(const std::vector<std::string>& configured,
                                                                        bool python,
                                                                        const std::vector<ExecutableId>& running,
                                                                        const InterpreterSetOptions& options = {});

}  // namespace vx::processanalysis
