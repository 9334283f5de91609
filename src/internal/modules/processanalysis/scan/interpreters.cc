/*
 * Decides whether a program file is a known interpreter or the dynamic loader, trying cheap
 * evidence before costly: the name, then device and inode, then the ELF build-id, then an MD5 of
 * the content. Identify settles what it can by name without taking the lock; other programs, and
 * those given to IdentifyFile, go through IdentifyLocked, which first lets RefreshLocked rebuild a
 * stale table of configured binaries. Build-ids and hashes are cached by device, inode, size and
 * mtime, so a changed file gets a new key. The methods ending in Locked share this state and need
 * mu_ held.
 */
#include "internal/modules/processanalysis/scan/interpreters.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/modules/processanalysis/scan/script_file.h"

namespace vx::processanalysis {
namespace {

// Memory bound: a user who starts many differently named copies makes the
// daemon read each once.
constexpr size_t kMaxRememberedHashes = 1024;
// Interpreter binaries are a few megabytes; anything much larger is none.
constexpr uint64_t kMaxBinaryBytes = 256ull * 1024 * 1024;
// What ReadBuildId reads at most: the program headers and the note segments.
constexpr size_t kMaxProgramHeaders = 128;
// One budget for all note segments of a file together, not for each of them.
constexpr size_t kMaxNoteBytes = 64 * 1024;

// Succeeds only when all n bytes were read: short reads are continued, and end of file counts as
// failure. pread leaves the descriptor's own offset alone.
bool ReadAt(int fd, void* buf, size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// The GNU build-id among the notes of one segment.
std::string BuildIdInNotes(const std::vector<unsigned char>& notes, size_t align) {
  // Rounds up to a multiple of align: with 4, a length of 5 becomes 8 and 8 stays 8. align must
  // not be 0.
  const auto up = [align](size_t v) { return (v + align - 1) / align * align; };
  size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr h{};
    std::memcpy(&h, notes.data() + at, sizeof h);
    const size_t name = at + sizeof h;
    const size_t desc = name + up(h.n_namesz);
    // The lengths come from the file, so they are held against the buffer before anything is read
    // through them; a note that runs past the end stops the walk.
    if (h.n_namesz > notes.size() || h.n_descsz > notes.size() || desc + h.n_descsz > notes.size()) break;
    // The name length of 4 counts the terminating NUL, which the comparison covers too.
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0 &&
        h.n_descsz > 0) {
      std::string hex;
      for (size_t i = 0; i < h.n_descsz; ++i) hex += fmt::format("{:02x}", notes[desc + i]);
      return hex;
    }
    at = desc + up(h.n_descsz);
  }
  return {};
}

template <typename Ehdr, typename Phdr>
std::optional<std::string> BuildIdOf(int fd) {
  Ehdr eh{};
  if (!ReadAt(fd, &eh, sizeof eh, 0)) return std::string();
  // The table is read straight into an array of Phdr, so the entry size must match exactly; the
  // count limit bounds the allocation.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders) return std::string();
  std::vector<Phdr> ph(eh.e_phnum);
  if (!ReadAt(fd, ph.data(), ph.size() * sizeof(Phdr), static_cast<off_t>(eh.e_phoff))) return std::string();
  size_t budget = kMaxNoteBytes;
  for (const Phdr& p : ph) {
    // A segment over the remaining budget is passed over, not cut: after a 40 KiB segment 24 KiB
    // are left, so one of 30 KiB is skipped while a later one of 4 KiB is still read.
    if (p.p_type != PT_NOTE || p.p_filesz == 0 || p.p_filesz > budget) continue;
    budget -= p.p_filesz;
    std::vector<unsigned char> notes(p.p_filesz);
    if (!ReadAt(fd, notes.data(), notes.size(), static_cast<off_t>(p.p_offset))) continue;
    // Any alignment other than 8, 0 included, is read as 4, so the rounding never divides by zero.
    std::string id = BuildIdInNotes(notes, p.p_align == 8 ? 8 : 4);
    if (!id.empty()) return id;
  }
  return std::string();
}

}  // namespace

std::optional<std::string> ReadBuildId(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd, ident, sizeof ident, 0)) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return std::string();  // too short for ELF
    return std::nullopt;
  }
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::string();
  constexpr unsigned char kNative = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  // The headers are copied into native structs without swapping bytes, so a file of the other byte
  // order is treated as having no build-id.
  if (ident[EI_DATA] != kNative) return std::string();
  if (ident[EI_CLASS] == ELFCLASS64) return BuildIdOf<Elf64_Ehdr, Elf64_Phdr>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return BuildIdOf<Elf32_Ehdr, Elf32_Phdr>(fd);
  return std::string();
}

InterpreterCatalog::InterpreterCatalog(std::vector<std::string> paths, std::chrono::seconds refresh, SteadyClock clock)
    : paths_(std::move(paths)), refresh_(refresh), clock_(std::move(clock)) {}

void InterpreterCatalog::SetPaths(std::vector<std::string> paths) {
  MutexLock lock(mu_);
  paths_ = std::move(paths);
  // Makes the next identification rebuild the table however recent it is. The caches can stay, as
  // they are keyed by file version and not by path.
  loaded_.reset();
}

uint64_t InterpreterCatalog::hashed() const {
  MutexLock lock(mu_);
  return hashed_;
}

uint64_t InterpreterCatalog::headersRead() const {
  MutexLock lock(mu_);
  return headersRead_;
}

void InterpreterCatalog::RefreshLocked() {
  const auto now = clock_();
  if (loaded_ && now - *loaded_ < refresh_) return;
  // Set before the paths are examined, so a missing binary is looked for again only after another
  // full interval.
  loaded_ = now;
  known_.clear();
  for (const auto& p : paths_) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A configured name may be a link (php -> php8.2): the kind is read from
    // whichever name says it.
    char real[PATH_MAX];
    const bool resolved = ::realpath(p.c_str(), real) != nullptr;
    Interpreter kind = InterpreterOfName(p);
    if (kind == Interpreter::None && resolved) kind = InterpreterOfName(real);
    // The loader is considered only when neither name gives an interpreter.
    const bool loader = kind == Interpreter::None && (IsLoaderName(p) || (resolved && IsLoaderName(real)));
    if (kind == Interpreter::None && !loader) continue;
    const auto id = BuildIdOfLocked(st, [&p] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); });
    // A binary that could not be opened is still kept, with an empty build-id: it can match by
    // device and inode.
    known_.push_back(Known{p, kind, loader, st.st_dev, st.st_ino, st.st_size, id.value_or("")});
  }
}

std::optional<std::string> InterpreterCatalog::HashOfLocked(const struct stat& st, const std::function<int()>& open) {
  const FileKey key{st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec)};
  // open is called only on a miss, so a cached file costs no descriptor.
  if (auto it = hashes_.find(key); it != hashes_.end()) return it->second;
  UniqueFd fd(open());
  if (!fd.valid()) return std::nullopt;
  struct stat fst{};
  // The path may name another file by now; without this check its hash would be stored under the
  // first file's key.
  if (::fstat(fd.get(), &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return std::nullopt;
  auto md5 = Md5OfFd(fd.get(), kMaxBinaryBytes);
  if (!md5 || md5->empty()) return std::nullopt;
  ++hashed_;
  // Dropping the whole cache costs repeated reads but no wrong answers.
  if (hashes_.size() >= kMaxRememberedHashes) hashes_.clear();
  hashes_.emplace(key, *md5);
  return *md5;
}

std::optional<std::string> InterpreterCatalog::BuildIdOfLocked(const struct stat& st,
                                                               const std::function<int()>& open) {
  const FileKey key{st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec)};
  if (auto it = buildIds_.find(key); it != buildIds_.end()) return it->second;
  UniqueFd fd(open());
  if (!fd.valid()) return std::nullopt;
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || !S_ISREG(fst.st_mode)) {
    return std::nullopt;
  }
  auto id = ReadBuildId(fd.get());
  // An empty build-id is an answer and is cached below; a failure is not, so the file is tried
  // again next time.
  if (!id) return std::nullopt;
  ++headersRead_;
  if (buildIds_.size() >= kMaxRememberedHashes) buildIds_.clear();
  buildIds_.emplace(key, *id);
  return id;
}

InterpreterMatch InterpreterCatalog::IdentifyLocked(const struct stat& st, const std::function<int()>& open) {
  RefreshLocked();
  auto matchOf = [](const Known& k) {
    InterpreterMatch m;
    m.interpreter = k.interpreter;
    m.path = k.path;
    m.loader = k.loader;
    return m;
  };
  for (const auto& k : known_) {
    if (k.dev == st.st_dev && k.ino == st.st_ino) return matchOf(k);
  }
  // What the program is: its build-id (a copy keeps it, whatever its name,
  // place or trailing bytes), read from its headers once per file version.
  const auto mine = BuildIdOfLocked(st, open);
  if (!mine) return {};
  // Two empty build-ids must not count as equal, or unrelated programs without one would match.
  if (!mine->empty()) {
    for (const auto& k : known_) {
      if (k.buildId == *mine) return matchOf(k);
    }
  }
  // A byte-for-byte copy of a binary that has no build-id: same size first
  // (one comparison of numbers), then the content.
  for (const auto& k : known_) {
    if (!k.buildId.empty() || !mine->empty() || k.size != st.st_size) continue;
    // Asked again for each candidate, but after the first success the answer normally comes from
    // the cache.
    const auto hash = HashOfLocked(st, open);
    if (!hash) return {};
    struct stat kst{};
    // The table may be as old as the refresh interval, so the known file is examined afresh to
    // hash its present version.
    if (::stat(k.path.c_str(), &kst) != 0) continue;
    const auto theirs = HashOfLocked(kst, [&k] { return ::open(k.path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (theirs && *theirs == *hash) return matchOf(k);
  }
  return {};
}

InterpreterMatch InterpreterCatalog::Identify(const std::string& exe, const std::string& exeLink) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string path = exe;
  // "/usr/bin/php8.2 (deleted)" is reported as "/usr/bin/php8.2".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (const Interpreter byName = InterpreterOfName(exe); byName != Interpreter::None) {
    InterpreterMatch m;
    m.interpreter = byName;
    m.path = path;
    return m;
  }
  if (IsLoaderName(path)) {
    InterpreterMatch m;
    m.path = path;
    m.loader = true;
    return m;
  }
  struct stat st{};
  // stat follows the exe link to the program itself, which works even when its file has been
  // deleted or replaced on disk.
  if (::stat(exeLink.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  MutexLock lock(mu_);
  return IdentifyLocked(st, [&exeLink] { return ::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC); });
}

InterpreterMatch InterpreterCatalog::IdentifyFile(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // An O_PATH descriptor cannot be read, so the file is reopened through /proc. fd must stay open
  // until the call returns.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  MutexLock lock(mu_);
  return IdentifyLocked(st, [&self] { return ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

}  // namespace vx::processanalysis
