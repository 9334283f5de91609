/*
 * Tells whether content, given by its MD5 and size, equals a file that belongs to the host, and
 * says why when it does. WhyNotSign is the way in: under mu_ it rebuilds the lists when there are
 * none or they are too old, then compares the content with the package digests and after that with
 * root-owned programs of the same size. Build fills the lists from dpkg, rpm, the interpreter
 * paths and a directory walk, then sorts them, because the lookups are binary searches. The steps
 * share incomplete_: once one of them sets it, WhyNotSign refuses all content until a later build
 * leaves it empty.
 */
#include "internal/modules/processanalysis/scan/system_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "internal/modules/processanalysis/scan/script_file.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

int HexValue(char c) {
  // Any other character gives -1, which callers must test before using the value; 'b' gives 'b' -
  // 'a' + 10 = 11.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first bytes of a hex digest, as many as `Digest` holds.
template <typename Digest>
std::optional<Digest> ParseDigest(std::string_view hex) {
  Digest d{};
  // Longer text is accepted and cut: a 16-byte digest takes the first 32 characters and looks at
  // nothing after them. ReadPackageLists relies on this to pass whole lines.
  if (hex.size() < d.size() * 2) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
    d[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return d;
}

bool AllHex(std::string_view s) {
  // all_of is true for an empty range, so empty text needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return HexValue(c) >= 0; });
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// rpm's file digest algorithms (its PGP hash numbers) as OpenSSL digest ids;
// packages without the tag use MD5.
int NidOfRpmAlgorithm(std::string_view algo) {
  if (algo == "(none)" || algo == "1") return NID_md5;
  if (algo == "2") return NID_sha1;
  if (algo == "8") return NID_sha256;
  if (algo == "9") return NID_sha384;
  if (algo == "10") return NID_sha512;
  if (algo == "11") return NID_sha224;
  // ReadRpmDigests takes this as a reason to declare the lists incomplete, since files listed with
  // such digests could not be compared.
  return NID_undef;
}

// Calls `line` for each line of the file `fd` reads, in pieces of bounded size.
void ForEachLine(int fd, const std::function<void(std::string_view)>& line) {
  // Holds the start of a line whose end has not been read yet, so a line split between two reads
  // still reaches the callback in one piece.
  std::string pending;
  std::vector<char> buf(size_t{64} * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t from = 0;
    // The views point into `pending`, which changes after this loop, so the callback must not keep
    // them. When the loop ends, `from` is the start of the unfinished tail.
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      line(std::string_view(pending).substr(from, nl - from));
    }
    pending.erase(0, from);
    // A line longer than any real one is dropped rather than held.
    if (pending.size() > size_t{1} << 20) pending.clear();
  }
  // The last line may lack a newline.
  if (!pending.empty()) line(pending);
}

// The whitespace-separated words of a line.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    // Without a further blank the search gives npos, which min turns into the length, so the last
    // word runs to the end of the line. The words are views into the caller's text and live no
    // longer than it does.
    const size_t e = std::min(line.find_first_of(" \t"), line.size());
    out.push_back(line.substr(0, e));
    line.remove_prefix(e);
  }
  return out;
}

}  // namespace

SystemFiles::SystemFiles(SystemFilesOptions options) : options_(std::move(options)) {}

void SystemFiles::Incomplete(std::string why) {
  // The first reason stays until Build clears it. Non-empty text is itself the mark that the lists
  // are not whole, so `why` must not be empty.
  if (incomplete_.empty()) incomplete_ = std::move(why);
}

bool SystemFiles::AddDigest(int nid, const Digest& d) {
  // The bound covers all algorithms together and counts duplicates too, as these are removed only
  // at the end of Build. False tells the reader to stop.
  size_t held = packageHashes_.size();
  for (const auto& [id, list] : otherHashes_) held += list.size();
  if (held >= options_.maxPackageHashes) {
    Incomplete(fmt::format("more than {} package files", options_.maxPackageHashes));
    return false;
  }
  if (nid == NID_md5) {
    packageHashes_.push_back(d);
  } else {
    otherHashes_[nid].push_back(d);
  }
  return true;
}

std::optional<std::string> SystemFiles::WhyNotSign(const std::string& md5, uint64_t size, int fd) {
  const auto digest = ParseDigest<Digest>(md5);
  // ParseDigest also takes longer text, so the exact length is tested apart.
  if (!digest || md5.size() != 32) return fmt::format("its MD5 [{}] is not a valid digest", md5);
  // Held to the end, because the loop over executables_ also writes computed MD5s into it. Other
  // callers, stats() included, wait while lists are built or files hashed.
  MutexLock lock(mu_);
  const auto now = options_.clock();
  // The age limit depends on how the last build ended. With the defaults, a call two hours after
  // it rebuilds incomplete lists (limit one hour) but keeps whole ones (limit 24 hours).
  if (!built_ || now - builtAt_ > (incomplete_.empty() ? options_.maxAge : options_.retryIncomplete)) Build();
  // Must come before the lookups: finding nothing in partial lists would prove nothing.
  if (!incomplete_.empty()) {
    return "the host's package files and system programs could not all be listed (" + incomplete_ + ")";
  }
  if (std::binary_search(packageHashes_.begin(), packageHashes_.end(), *digest)) {
    return "its content is identical to a file of the host's packages";
  }
  if (!otherHashes_.empty()) {
    // The content in each further algorithm the package lists use, in one read.
    if (fd < 0) return std::string("its content cannot be compared with the host's package files");
    std::vector<std::pair<int, std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>>> ctxs;
    for (const auto& [nid, list] : otherHashes_) {
      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      const EVP_MD* md = EVP_get_digestbynid(nid);
      // A failure gives a reason instead of skipping the algorithm, since a match in its list
      // would then go unnoticed.
      if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        return std::string("its content cannot be compared with the host's package files");
      }
      ctxs.emplace_back(nid, std::move(ctx));
    }
    std::vector<char> buf(size_t{64} * 1024);
    off_t offset = 0;
    while (true) {
      // pread leaves the descriptor's own position alone, so `offset` is advanced by hand.
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("its content cannot be compared with the host's package files");
      if (n == 0) break;
      for (auto& [nid, ctx] : ctxs) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
      offset += n;
    }
    // A different number of bytes means that these digests and the given MD5 do not describe the
    // same content.
    if (static_cast<uint64_t>(offset) != size) return std::string("its content changed while being compared");
    for (auto& [nid, ctx] : ctxs) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len < Digest().size()) {
        return std::string("its content cannot be compared with the host's package files");
      }
      Digest d{};
      // Cut to 16 bytes just as ParseDigest cut the listed digests, so both sides compare the same
      // part.
      std::copy_n(out, d.size(), d.begin());
      const auto& list = otherHashes_.at(nid);
      if (std::binary_search(list.begin(), list.end(), d)) {
        return "its content is identical to a file of the host's packages";
      }
    }
  }
  // equal_range calls the comparison with the size on either side, and the argument's type tells
  // which side it is. For programs of 10, 20, 20 and 30 bytes and a size of 20, the range is the
  // two in the middle.
  auto [from, to] = std::equal_range(executables_.begin(), executables_.end(), size, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, uint64_t>) {
      return a < b.size;
    } else {
      return a.size < b;
    }
  });
  for (auto it = from; it != to; ++it) {
    // A computed MD5 stays in the entry until the next build, so later questions about the same
    // size need no new read. After a failure it stays unset and the next call tries again.
    if (!it->md5) {
      // Opened once, never through a link, and hashed only while it is still
      // a root-owned regular file of that size.
      UniqueFd file(::open(it->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      // Checked through the open descriptor, not the path, so the file checked is the file hashed
      // even if the path is replaced meanwhile.
      struct stat st{};
      if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
          static_cast<uint64_t>(st.st_size) != size) {
        continue;
      }
      auto hex = Md5OfFd(file.get(), size);
      if (!hex || hex->empty()) continue;
      it->md5 = ParseDigest<Digest>(*hex);
    }
    // `digest` holds a value here, so an entry whose MD5 is still unset cannot compare equal.
    if (it->md5 == digest) return fmt::format("its content is identical to the system program {}", it->path);
  }
  return std::nullopt;
}

SystemFiles::Stats SystemFiles::stats() const {
  // Never starts a build: before the first WhyNotSign that needs the lists, the counts are zero
  // and `complete` is false.
  MutexLock lock(mu_);
  size_t hashes = packageHashes_.size();
  for (const auto& [nid, list] : otherHashes_) hashes += list.size();
  return Stats{hashes, executables_.size(), built_ && incomplete_.empty(), builds_};
}

void SystemFiles::Build() {
  packageHashes_.clear();
  otherHashes_.clear();
  executables_.clear();
  // Cleared with the lists, or one failed build would make every later one count as incomplete.
  incomplete_.clear();
  ReadPackageLists();
  ReadConffiles();
  ReadRpmDigests();
  // Must run before WalkDirs, which takes the inodes of the entries already in executables_ to
  // avoid listing an interpreter twice.
  AddInterpreters();
  WalkDirs();
  // unique removes only neighbouring duplicates, so the sort has to come first; the binary
  // searches need it as well.
  auto tidy = [](std::vector<Digest>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    v.shrink_to_fit();
  };
  tidy(packageHashes_);
  for (auto& [nid, list] : otherHashes_) tidy(list);
  // The order equal_range in WhyNotSign depends on; programs of equal size may stand in any order.
  std::sort(executables_.begin(), executables_.end(),
            [](const Executable& a, const Executable& b) { return a.size < b.size; });
  executables_.shrink_to_fit();
  // Set for an incomplete build too, so that the retry interval applies and not every call builds
  // again.
  built_ = true;
  // Read after the work, so the age counts from the end of the build.
  builtAt_ = options_.clock();
  ++builds_;
  size_t hashes = packageHashes_.size();
  for (const auto& [nid, list] : otherHashes_) hashes += list.size();
  LOG(INFO) << fmt::format("Listed {} package file hashes and {} system programs that are never signed{}", hashes,
                           executables_.size(), incomplete_.empty() ? "" : "; the lists are not whole: " + incomplete_);
}

void SystemFiles::ReadPackageLists() {
  DirPtr dir(::opendir(options_.dpkgInfoDir.c_str()), ::closedir);
  if (!dir) {
    // A host without dpkg has no such lists.
    if (errno != ENOENT) Incomplete(fmt::format("{}: {}", options_.dpkgInfoDir, ErrnoText(errno)));
    return;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".md5sums")) continue;
    const std::string path = options_.dpkgInfoDir + "/" + std::string(name);
    auto content = GetContent(path);
    if (!content) {
      Incomplete(fmt::format("{}: {}", path, content.error()));
      continue;
    }
    std::string_view rest = *content;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // On a last line without a newline `nl` is npos and substr takes all that is left; the next
      // statement then empties `rest`.
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Reads the leading 32 characters and ignores the path behind them. A line that does not
      // begin with a digest is passed over.
      const auto d = ParseDigest<Digest>(line);
      if (!d) continue;
      if (!AddDigest(NID_md5, *d)) return;
    }
  }
}

void SystemFiles::ReadConffiles() {
  // "Conffiles:" and its continuation lines: " <path> <md5>[ obsolete]".
  UniqueFd fd(::open(options_.dpkgStatusFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) Incomplete(fmt::format("{}: {}", options_.dpkgStatusFile, ErrnoText(errno)));
    return;
  }
  bool inConffiles = false;
  // ForEachLine cannot be stopped from the callback, so once the bound is reached this flag makes
  // it ignore the remaining lines.
  bool full = false;
  ForEachLine(fd.get(), [&](std::string_view line) REQUIRES(mu_) {
    if (full) return;
    // A line without a leading space starts a new field or, when empty, separates two packages;
    // either ends the list. After "Conffiles:" the indented lines count until, say, "Description:"
    // turns the flag off.
    if (!line.starts_with(' ')) {
      inConffiles = line.starts_with("Conffiles:");
      return;
    }
    if (!inConffiles) return;
    const auto words = Words(line);
    if (words.size() < 2 || words[1].size() != 32 || !AllHex(words[1])) return;  // "newconffile" and the like
    // The test above has shown 32 hex digits, so ParseDigest has a value to dereference.
    if (!AddDigest(NID_md5, *ParseDigest<Digest>(words[1]))) full = true;
  });
}

void SystemFiles::ReadRpmDigests() {
  const bool hasDb = std::any_of(options_.rpmDbDirs.begin(), options_.rpmDbDirs.end(), [](const std::string& d) {
    struct stat st{};
    return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (!hasDb) return;  // not an rpm host
  CommandRunner& runner = options_.runner != nullptr ? *options_.runner : DefaultRunner();
  // One deadline for the name listing and all batches: left() gives each run only the time that
  // remains.
  const auto deadline = std::chrono::steady_clock::now() + options_.rpmTimeLimit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  ExecOptions eo;
  eo.timeout = left();
  auto names = runner.Run({options_.rpmProgram, "-qa", "--qf", "%{NAME}\\n"}, eo);
  if (!names.ok()) {
    Incomplete(fmt::format("rpm -qa: {}", *names.error));
    return;
  }
  // Output that reaches the bound may have been cut, so it is not taken as a full answer.
  if (names.out.size() >= eo.max_output_bytes) {
    Incomplete("rpm -qa: too many packages");
    return;
  }
  std::set<std::string> unique;
  for (std::string_view rest = names.out; !rest.empty();) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    for (auto w : Words(rest.substr(0, nl))) unique.emplace(w);
    // On a last line without a newline, nl + 1 would pass the end. For "ab\ncd" the first round
    // removes 3 characters and the second min(3, 2) = 2.
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  // By name, in batches: each answer stays small whatever the host holds,
  // and a name installed twice (two versions, two architectures) gives both.
  const std::vector<std::string> all(unique.begin(), unique.end());
  // A step of zero would keep the loop below from ever advancing.
  const size_t per = std::max<size_t>(options_.rpmPackagesPerCall, 1);
  for (size_t at = 0; at < all.size(); at += per) {
    // The brackets repeat the format for each file of a package, and "=" repeats the package's
    // single algorithm value on each of those lines, so every digest arrives with its algorithm in
    // front.
    std::vector<std::string> argv = {options_.rpmProgram, "-q", "--qf", "[%{=FILEDIGESTALGO} %{FILEDIGESTS}\\n]"};
    // With 450 names and 200 per call the batches are 0-199, 200-399 and 400-449; min keeps the
    // last one within the list.
    argv.insert(argv.end(), all.begin() + static_cast<ptrdiff_t>(at),
                all.begin() + static_cast<ptrdiff_t>(std::min(at + per, all.size())));
    eo.timeout = left();
    // Earlier batches may have used up the time, and then no further run is started.
    if (eo.timeout <= std::chrono::milliseconds(0)) {
      Incomplete(fmt::format("rpm file digests: more than {} s", options_.rpmTimeLimit.count()));
      return;
    }
    auto r = runner.Run(argv, eo);
    if (!r.ok()) {
      Incomplete(fmt::format("rpm -q: {}", *r.error));
      return;
    }
    if (r.out.size() >= eo.max_output_bytes) {
      Incomplete("rpm -q: an answer beyond its bound");
      return;
    }
    std::string_view rest = r.out;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      const auto words = Words(line);
      if (words.size() < 2) continue;  // a directory, a link: no digest
      const int nid = NidOfRpmAlgorithm(words[0]);
      if (nid == NID_undef) {
        Incomplete(fmt::format("rpm file digests of algorithm {}", words[0]));
        return;
      }
      const auto d = AllHex(words[1]) ? ParseDigest<Digest>(words[1]) : std::nullopt;
      if (!d) continue;
      if (!AddDigest(nid, *d)) return;
    }
  }
}

void SystemFiles::AddInterpreters() {
  for (const auto& p : options_.interpreterPaths) {
    // Links followed to the file itself, which is hashed by that name later.
    char real[PATH_MAX];
    struct stat st{};
    // A path that does not resolve is passed over without marking the lists incomplete. The
    // resolved name does not end in a link, which matters because WhyNotSign opens it with
    // O_NOFOLLOW.
    if (::realpath(p.c_str(), real) == nullptr || ::lstat(real, &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    if (executables_.size() >= options_.maxExecutables) {
      Incomplete(fmt::format("more than {} system programs", options_.maxExecutables));
      return;
    }
    executables_.push_back(Executable{static_cast<uint64_t>(st.st_size), real, std::nullopt});
  }
}

void SystemFiles::WalkDirs() {
  std::set<std::pair<dev_t, ino_t>> seen;  // /lib and /usr/lib are often one directory
  size_t entries = 0;
  // Takes ownership of `fd`: it is closed here on refusal and by closedir once fdopendir has
  // accepted it, so callers must not close it.
  std::function<void(int, const std::string&, int)> walk = [&](int fd, const std::string& path,
                                                               int depth) REQUIRES(mu_) {
    // The emplace in the condition below both tests and records the directory, so one reached
    // again by another path is left at once. It stands last so that only accepted directories are
    // recorded.
    struct stat dst{};
    // Only root's trees that no one else may add to.
    if (::fstat(fd, &dst) != 0 || dst.st_uid != 0 || (dst.st_mode & S_IWOTH) != 0 ||
        !seen.emplace(dst.st_dev, dst.st_ino).second) {
      ::close(fd);
      return;
    }
    DirPtr dir(::fdopendir(fd), ::closedir);
    if (!dir) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counts over all directories of the walk together, including links and files that are not
      // listed in the end.
      if (++entries > options_.maxWalkEntries) {
        Incomplete(fmt::format("more than {} entries in the system directories", options_.maxWalkEntries));
        return;
      }
      // Only a shortcut: where the file system reports no type, fstatat does not follow the link
      // either, and a link then fails both the directory and the regular file test.
      if (e->d_type == DT_LNK) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = path + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        // Tops have depth 0, so with a limit of 32 the files of a directory at depth 32 are still
        // listed, but its subdirectories are not entered.
        if (depth >= options_.maxDepth) continue;
        const int sub = ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, child, depth + 1);
        // The nested walk returns nothing, so incomplete_ is what carries a stop up through all
        // levels.
        if (!incomplete_.empty()) return;
        continue;
      }
      // Any one of the three execute bits is enough: 0755 & 0111 is 0111, while 0644 & 0111 is 0.
      if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0111) == 0) continue;
      if (seen.contains({st.st_dev, st.st_ino})) continue;  // an interpreter already listed
      if (executables_.size() >= options_.maxExecutables) {
        Incomplete(fmt::format("more than {} system programs", options_.maxExecutables));
        return;
      }
      executables_.push_back(Executable{static_cast<uint64_t>(st.st_size), child, std::nullopt});
    }
  };
  for (const auto& e : executables_) {
    struct stat st{};
    if (::lstat(e.path.c_str(), &st) == 0) seen.emplace(st.st_dev, st.st_ino);
  }
  // The configured tops themselves may be links (/bin -> usr/bin): root's own.
  auto top = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, path, 0);
  };
  std::vector<std::string> tops = options_.systemDirs;
  tops.insert(tops.end(), options_.softwareDirs.begin(), options_.softwareDirs.end());
  for (const auto& d : tops) {
    // Also ends the walk before it begins when a package list failed, as WhyNotSign would refuse
    // everything anyway.
    if (!incomplete_.empty()) return;
    if (!d.ends_with('*')) {
      top(d);
      continue;
    }
    const size_t slash = d.rfind('/');
    // For "/usr/lib*" (9 characters, last slash at 4) the parent is "/usr" and the prefix is the 9
    // - 4 - 2 = 3 characters "lib". For "/lib*" the slash is at 0, and the parent must be "/"
    // instead of empty text.
    const std::string parent = slash == 0 ? "/" : d.substr(0, slash);
    const std::string prefix = d.substr(slash + 1, d.size() - slash - 2);
    DirPtr dir(::opendir(parent.c_str()), ::closedir);
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      // Entries that are not directories may match too; O_DIRECTORY makes their open fail in
      // `top`.
      if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
    }
    // readdir promises no order. Sorting fixes which path is recorded for a directory that can be
    // reached by two names.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) top((parent == "/" ? "" : parent) + "/" + n);
  }
}

}  // namespace vx::processanalysis
