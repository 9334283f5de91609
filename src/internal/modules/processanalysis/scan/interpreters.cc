#include "internal/modules/processanalysis/scan/interpreters.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/modules/processanalysis/scan/script_file.h"

namespace vx::processanalysis {
namespace {

// Memory bound: a user who starts many differently named copies makes the
// daemon read each once.
constexpr size_t kMaxRememberedHashes = 1024;
// Interpreter binaries are a few megabytes; anything much larger is none.
constexpr uint64_t kMaxBinaryBytes = 256ull * 1024 * 1024;

}  // namespace

InterpreterCatalog::InterpreterCatalog(std::vector<std::string> paths, std::chrono::seconds refresh, SteadyClock clock)
    : paths_(std::move(paths)), refresh_(refresh), clock_(std::move(clock)) {}

void InterpreterCatalog::SetPaths(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  paths_ = std::move(paths);
  loaded_.reset();
}

uint64_t InterpreterCatalog::hashed() const {
  std::lock_guard lock(mu_);
  return hashed_;
}

void InterpreterCatalog::RefreshLocked() {
  const auto now = clock_();
  if (loaded_ && now - *loaded_ < refresh_) return;
  loaded_ = now;
  known_.clear();
  for (const auto& p : paths_) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A configured name may be a link (php -> php8.2): the kind is read from
    // whichever name says it.
    Interpreter kind = InterpreterOfName(p);
    if (kind == Interpreter::None) {
      char real[PATH_MAX];
      if (::realpath(p.c_str(), real) != nullptr) kind = InterpreterOfName(real);
    }
    if (kind == Interpreter::None) continue;
    known_.push_back(Known{p, kind, st.st_dev, st.st_ino, st.st_size});
  }
}

std::optional<std::string> InterpreterCatalog::HashOfLocked(const struct stat& st, const std::function<int()>& open) {
  const auto key = std::make_tuple(st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec));
  if (auto it = hashes_.find(key); it != hashes_.end()) return it->second;
  UniqueFd fd(open());
  if (!fd.valid()) return std::nullopt;
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return std::nullopt;
  auto md5 = Md5OfFd(fd.get(), kMaxBinaryBytes);
  if (!md5 || md5->empty()) return std::nullopt;
  ++hashed_;
  if (hashes_.size() >= kMaxRememberedHashes) hashes_.clear();
  hashes_.emplace(key, *md5);
  return *md5;
}

InterpreterMatch InterpreterCatalog::Identify(const std::string& exe, const std::string& exeLink) {
  if (const Interpreter byName = InterpreterOfName(exe); byName != Interpreter::None) {
    constexpr std::string_view kDeleted = " (deleted)";
    std::string path = exe;
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return {byName, path};
  }
  struct stat st{};
  if (::stat(exeLink.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto exeFile = [&exeLink] { return ::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC); };
  std::lock_guard lock(mu_);
  RefreshLocked();
  for (const auto& k : known_) {
    if (k.dev == st.st_dev && k.ino == st.st_ino) return {k.interpreter, k.path};
  }
  // A copy: same size first (one comparison of numbers), then the content.
  for (const auto& k : known_) {
    if (k.size != st.st_size) continue;
    const auto mine = HashOfLocked(st, exeFile);
    if (!mine) return {};
    struct stat kst{};
    if (::stat(k.path.c_str(), &kst) != 0) continue;
    const auto theirs = HashOfLocked(kst, [&k] { return ::open(k.path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (theirs && *theirs == *mine) return {k.interpreter, k.path};
  }
  return {};
}

}  // namespace vx::processanalysis
