/*
 * Collects device and inode pairs of interpreter binaries and answers whether a started executable
 * is one of them. BuildInterpreterSet gathers the pairs from configured paths, from glob patterns
 * of watched families and from running processes, cuts the list to its limit and passes it to the
 * constructor, which sorts it for the binary search in Contains. Matches tries the identity first
 * and falls back to the base name.
 */
#include "internal/modules/processanalysis/exec/interpreter_set.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/modules/processanalysis/scan/interpreter_registry.h"

namespace vx::processanalysis {

InterpreterSet::InterpreterSet(std::vector<ExecutableId> files, bool python)
    : files_(std::move(files)), python_(python) {
  // Contains needs this order, and unique removes only neighbouring duplicates, so the sort comes
  // first. It also makes equality independent of the order of discovery.
  std::sort(files_.begin(), files_.end());
  files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
}

bool InterpreterSet::Contains(ExecutableId id) const { return std::binary_search(files_.begin(), files_.end(), id); }

bool InterpreterSet::NameMatches(std::string_view name) const { return IsExecReportedName(name, python_); }

bool InterpreterSet::Matches(ExecutableId id, std::string_view exe) const {
  if (Contains(id)) return true;
  // "/usr/bin/php8.2" is judged as "php8.2"; a path without a slash is taken whole.
  const size_t slash = exe.rfind('/');
  return NameMatches(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
}

namespace {

void AddFile(const std::string& path, std::vector<ExecutableId>& out) {
  struct stat st{};
  // stat follows symbolic links, so several names of one binary give the same identity. Missing
  // paths and directories add nothing.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
}

void AddMatches(const std::string& pattern, std::vector<ExecutableId>& out) {
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) AddFile(g.gl_pathv[i], out);
  }
  ::globfree(&g);
}

}  // namespace

std::map<std::string, std::vector<std::string>, std::less<>> RegistryExecGlobs() {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& family : InterpreterFamilies()) {
    auto& globs = out[std::string(family.name)];
    for (const auto g : family.execGlobs) globs.emplace_back(g);
  }
  return out;
}

std::shared_ptr<const InterpreterSet> BuildInterpreterSet(const std::vector<std::string>& configured, bool python,
                                                          const std::vector<ExecutableId>& running,
                                                          const InterpreterSetOptions& options) {
  std::vector<ExecutableId> files;
  for (const auto& p : configured) AddFile(p, files);
  for (const auto& family : InterpreterFamilies()) {
    if (!IsWatched(family, python)) continue;
    if (auto it = options.patterns.find(family.name); it != options.patterns.end()) {
      for (const auto& p : it->second) AddMatches(p, files);
    }
  }
  // The running ones last, the most recent first, while there is room: the
  // configured and installed interpreters always have theirs.
  for (auto it = running.rbegin(); it != running.rend() && files.size() < options.maxFiles; ++it) {
    files.push_back(*it);
  }
  // Cuts in gathering order, before the constructor sorts: with a limit of 3, files A, B, C, D
  // lose D. Duplicates still take up room here.
  if (files.size() > options.maxFiles) files.resize(options.maxFiles);
  return std::make_shared<const InterpreterSet>(std::move(files), python);
}

}  // namespace vx::processanalysis
