#include "pkg/util/logging.h"
#include "pkg/util/thread_annotations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gflags/gflags.h>

namespace vx::logging {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr char kTimeLayout[] = "%Y-%m-%dT%H-%M-%S";

std::string TimestampUtc(system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  (void)gmtime_r(&secs, &tm);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, kTimeLayout, &tm);
  return fmt::format("{}.{:03d}", buf, ms);
}

// Parses the time out of a backup name; false when the name is not a backup of `file`.
bool ParseBackupTime(const fs::path& file, const std::string& name, system_clock::time_point* out) {
  const std::string prefix = file.stem().string() + "-";
  const std::string ext = file.extension().string();
  std::string rest;
  if (name.rfind(prefix, 0) != 0) return false;
  rest = name.substr(prefix.size());
  if (rest.ends_with(".gz")) rest.resize(rest.size() - 3);
  if (!rest.ends_with(ext)) return false;
  rest.resize(rest.size() - ext.size());
  // YYYY-MM-DDTHH-MM-SS.mmm
  std::tm tm{};
  int ms = 0;
  // NOLINTNEXTLINE(cert-err34-c): the name has a fixed length and all seven fields must be read.
  if (rest.size() != 23 || std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon,
                                       &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *out = system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

// gzip the file `name` of the directory `dir` to `name.gz` (written to a
// temporary name first), keeping its mode. Everything goes through the
// directory's descriptor.
bool CompressFile(int dir, const std::string& name) {
  int in = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const std::string tmp = name + ".gz.tmp";
  (void)::unlinkat(dir, tmp.c_str(), 0);
  int outfd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (outfd < 0) {
    ::close(in);
    return false;
  }
  // The umask may have taken bits away; never more than the original's.
  ::fchmod(outfd, st.st_mode & 0777);
  gzFile gz = gzdopen(outfd, "wb");
  bool ok = gz != nullptr;
  char buf[64 * 1024];
  ssize_t n;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0) {
    ok = gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  if (gz != nullptr) ok = gzclose(gz) == Z_OK && ok;
  else ::close(outfd);
  if (!ok || ::renameat(dir, tmp.c_str(), dir, (name + ".gz").c_str()) != 0) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  (void)::unlinkat(dir, name.c_str(), 0);
  return true;
}

// The log's directory as a descriptor: never a link, and only a directory of
// this process's user, so a directory swapped in by someone else under the
// same name is never written to.
int OpenLogDirectory(const fs::path& file, std::string* why) {
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = fmt::format("open {}: {}", parent.string(), ErrnoText(errno));
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    *why = fmt::format("{} does not belong to uid {}", parent.string(), ::geteuid());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotationOptions options, SystemClock now)
    : options_(std::move(options)),
      now_(std::move(now)),
      name_(options_.file.filename().string()),
      dir_fd_(OpenLogDirectory(options_.file, &dir_error_)) {
  maint_thread_ = std::thread([this] { MaintenanceLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    MutexLock lock(maint_mu_);
    maint_stop_ = true;
  }
  maint_cv_.NotifyAll();
  maint_thread_.join();
  MutexLock lock(mu_);
  if (file_ != nullptr) (void)std::fclose(file_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::string RotatingFileWriter::BackupName(const fs::path& file, system_clock::time_point t) {
  return fmt::format("{}-{}{}", file.stem().string(), TimestampUtc(t), file.extension().string());
}

Status RotatingFileWriter::OpenLocked() {
  const std::string path = options_.file.string();
  if (dir_fd_ < 0) return Fail("open {}: {}", path, dir_error_);
  // Created with its mode whatever the umask; appended to when it exists.
  // Never through a link planted at the name, and only into a regular file.
  int fd = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_);
  if (fd < 0) return Fail("open {}: {}", path, ErrnoText(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open {}: not a regular file", path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // Titles and paths of every user go in here: never readable by others,
  // whatever an older release or the umask left.
  const mode_t wanted = size_ == 0 ? mode_ : (st.st_mode & 0770);
  if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    ::close(fd);
    return Fail("fdopen {}: {}", path, ErrnoText(errno));
  }
  return Ok();
}

Status RotatingFileWriter::RotateLocked() {
  if (file_ != nullptr) {
    (void)std::fclose(file_);
    file_ = nullptr;
  }
  struct stat st{};
  if (dir_fd_ >= 0 && ::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    mode_ = st.st_mode & 0770;
    // Two rotations within one millisecond would share a name: the second
    // would replace the first, or, once the first is compressed, its
    // compression would. The next free millisecond keeps both.
    auto when = now_();
    std::string backup = BackupName(options_.file, when);
    for (int i = 0; i < 1000; ++i) {
      struct stat taken{};
      if (::fstatat(dir_fd_, backup.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 &&
          ::fstatat(dir_fd_, (backup + ".gz").c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
        break;
      }
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.file, when);
    }
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, backup.c_str()) != 0) {
      return Fail("rotate {}: {}", options_.file.string(), ErrnoText(errno));
    }
  }
  size_ = 0;
  auto st_open = OpenLocked();
  {
    MutexLock lock(maint_mu_);
    maint_pending_ = true;
  }
  maint_cv_.NotifyAll();
  return st_open;
}

Status RotatingFileWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (file_ == nullptr) {
    if (auto s = OpenLocked(); !s) return s;
  }
  if (size_ > 0 && size_ + data.size() > options_.max_bytes) {
    if (auto s = RotateLocked(); !s) return s;
  }
  // Line-at-a-time: a crash must not lose what was logged just before it.
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size() || std::fflush(file_) != 0) {
    const int err = errno;
    // What could not be written is dropped with the stream; the next line
    // opens the file again (a full disk that has room again, a file removed).
    (void)std::fclose(file_);
    file_ = nullptr;
    return Fail("write {}: {}", options_.file.string(), ErrnoText(err));
  }
  size_ += data.size();
  return Ok();
}

void RotatingFileWriter::Flush() {
  MutexLock lock(mu_);
  if (file_ != nullptr) (void)std::fflush(file_);
}

void RotatingFileWriter::WaitForMaintenance() {
  MutexLock lock(maint_mu_);
  while (maint_pending_ || maint_busy_) maint_cv_.Wait(maint_mu_);
}

void RotatingFileWriter::MaintenanceLoop() {
  MutexLock lock(maint_mu_);
  for (;;) {
    while (!maint_pending_ && !maint_stop_) maint_cv_.Wait(maint_mu_);
    if (maint_pending_) {
      maint_pending_ = false;
      maint_busy_ = true;
      lock.Unlock();
      Maintain();
      lock.Lock();
      maint_busy_ = false;
      maint_cv_.NotifyAll();
      continue;
    }
    if (maint_stop_) return;
  }
}

void RotatingFileWriter::Maintain() {
  struct Backup {
    std::string name;
    system_clock::time_point time;
  };
  if (dir_fd_ < 0) return;
  std::vector<Backup> backups;
  const int listfd = ::dup(dir_fd_);
  DIR* d = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
  if (d == nullptr) {
    if (listfd >= 0) ::close(listfd);
    return;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    system_clock::time_point t;
    struct stat st{};
    if (ParseBackupTime(options_.file, e->d_name, &t) && ::fstatat(dir_fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      backups.push_back({e->d_name, t});
    }
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = now_() - options_.max_age;
  std::vector<Backup> kept;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<int>(kept.size()) >= options_.max_backups || backups[i].time < cutoff) {
      (void)::unlinkat(dir_fd_, backups[i].name.c_str(), 0);
    } else {
      kept.push_back(backups[i]);
    }
  }
  if (!options_.compress) return;
  for (auto& b : kept) {
    if (!b.name.ends_with(".gz")) CompressFile(dir_fd_, b.name);
  }
}

std::string FormatLine(google::LogSeverity severity, const std::tm& t, int32_t usec, int pid,
                       std::string_view base_file, int line, std::string_view message) {
  static constexpr char kLetters[] = "IWEF";
  const char letter = severity >= 0 && severity < 4 ? kLetters[severity] : 'I';
  std::string out = fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:7d} {}:{}] {}", letter, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, usec, pid, base_file, line, message);
  if (!out.ends_with('\n')) out.push_back('\n');
  return out;
}

namespace {

// Where the line breaks of the message being built on this thread were put
// (addresses in glog's message buffer). Cleared when a message's first break
// is recorded (each message has a fresh stream) and when a message is sent.
thread_local std::vector<const char*> tls_breaks;

int BreaksIndex() {
  static const int index = std::ios_base::xalloc();
  return index;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, LineBreak) {
  // Recorded only while every message reaches the sink, which then clears
  // what was recorded (a message dropped below the minimum level would leave
  // its addresses for the next one in the same buffer).
  auto* stream = FLAGS_minloglevel <= google::GLOG_INFO ? dynamic_cast<google::LogMessage::LogStream*>(&os) : nullptr;
  if (stream != nullptr) {
    long& seen = os.iword(BreaksIndex());
    if (seen == 0) {
      tls_breaks.clear();
      seen = 1;
    }
    tls_breaks.push_back(stream->pbase() + stream->pcount());
  }
  return os << '\n';
}

std::ostream& operator<<(std::ostream& os, Layout layout) {
  std::string_view rest = layout.text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    os << rest.substr(0, nl) << kLineBreak;
  }
  return os << rest;
}

namespace {

// Length of the well-formed UTF-8 sequence at `s` (1 to 4) and its code
// point, or 0 when the bytes there are not one.
size_t Utf8Sequence(std::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t len = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    min = 0x80;
    *cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    min = 0x800;
    *cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    min = 0x10000;
    *cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3f);
  }
  if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
  return len;
}

// C1 controls and the Unicode line and paragraph separators: a terminal or
// a log reader may take them for a control or a line break.
bool EscapedCodePoint(char32_t cp) { return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string EscapeControl(std::string_view message, const std::vector<size_t>& breaks) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x80) {
      // Text beyond ASCII passes when it is well-formed UTF-8 and no control;
      // any other byte (a lone 0x9b is an 8-bit terminal's CSI) is escaped.
      char32_t cp = 0;
      const size_t len = Utf8Sequence(message.substr(i), &cp);
      if (len == 0 || EscapedCodePoint(cp)) {
        for (size_t k = 0; k < std::max<size_t>(len, 1); ++k) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i + k]));
        }
      } else {
        out.append(message.substr(i, len));
      }
      i += std::max<size_t>(len, 1) - 1;
      continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        if (std::find(breaks.begin(), breaks.end(), i) != breaks.end()) {
          out.push_back('\n');
        } else {
          out += "\\n";
        }
        break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string TakeEscapedMessage(const char* message, size_t length) {
  // Line breaks recorded for this message lie inside it; anything else
  // recorded on this thread belongs to no message being sent.
  std::vector<size_t> breaks;
  for (const char* at : tls_breaks) {
    if (at >= message && at < message + length) breaks.push_back(static_cast<size_t>(at - message));
  }
  tls_breaks.clear();
  return EscapeControl(std::string_view(message, length), breaks);
}

namespace {

// Routes every glog message: to the file once it is in use, to stderr before
// that, and error lines to stderr as well.
class DaemonSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    const std::string text = FormatLine(severity, time.tm(), time.usec(), pid_, base_filename, line,
                                        TakeEscapedMessage(message, message_len));
    std::shared_ptr<RotatingFileWriter> writer;
    {
      MutexLock lock(mu_);
      writer = writer_;
    }
    const bool to_file = writer && !to_stderr_only_.load();
    if (to_file) {
      if (auto s = writer->Write(text); !s) {
        // Said once per outage, so that a full disk does not also flood the journal.
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
        if (CountWriteFailure(s.error().message(), now)) {
          const std::string said = fmt::format(
              "Error: cannot write the log file: {}; log lines are lost until it can be written again (counted in "
              "the status)\n",
              s.error().message());
          (void)std::fwrite(said.data(), 1, said.size(), stderr);
        }
      } else {
        CountWriteSuccess();
      }
    }
    if (!to_file || also_stderr_.load() || severity >= google::GLOG_ERROR) {
      (void)std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }

  void SetWriter(std::shared_ptr<RotatingFileWriter> w) {
    MutexLock lock(mu_);
    writer_ = std::move(w);
  }
  void Flush() {
    MutexLock lock(mu_);
    if (writer_) writer_->Flush();
    (void)std::fflush(stderr);
  }

  std::atomic<bool> to_stderr_only_{false};
  std::atomic<bool> also_stderr_{false};

 private:
  const int pid_ = static_cast<int>(::getpid());
  Mutex mu_;
  std::shared_ptr<RotatingFileWriter> writer_ GUARDED_BY(mu_);
};

DaemonSink& Sink() {
  static DaemonSink* sink = new DaemonSink();  // lives until exit: other threads may log during exit
  return *sink;
}

}  // namespace

void Init(const char* argv0) {
  // glog must neither create its own files nor print its own stderr lines.
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_logbuflevel = -1;
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(argv0);
  for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");
  google::AddLogSink(&Sink());
}

Status UseLogFile(const RotationOptions& options) {
  auto writer = std::make_shared<RotatingFileWriter>(options);
  if (auto s = writer->Write(""); !s) return s;
  Sink().SetWriter(std::move(writer));
  return Ok();
}

void ApplyStderrFlags() {
  Sink().to_stderr_only_ = FLAGS_logtostderr;
  Sink().also_stderr_ = FLAGS_alsologtostderr;
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
}

void Flush() { Sink().Flush(); }

namespace {

struct Health {
  Mutex mu;
  WriteFailures writes GUARDED_BY(mu);
  std::map<std::string, uint64_t, std::less<>> repeats GUARDED_BY(mu);
  std::atomic<bool> failing{false};  // writes.failing, read without the lock on every line
};

Health& TheHealth() {
  static Health* h = new Health();  // lives until exit: other threads may log during exit
  return *h;
}

}  // namespace

WriteFailures LogWriteFailures() {
  Health& h = TheHealth();
  MutexLock lock(h.mu);
  return h.writes;
}

bool CountWriteFailure(const std::string& error, int64_t nowUnix) {
  Health& h = TheHealth();
  MutexLock lock(h.mu);
  ++h.writes.count;
  h.writes.lastError = error;
  h.writes.lastAtUnix = nowUnix;
  h.failing = true;
  return !std::exchange(h.writes.failing, true);
}

void CountWriteSuccess() {
  Health& h = TheHealth();
  if (!h.failing.load(std::memory_order_relaxed)) return;
  MutexLock lock(h.mu);
  h.failing = false;
  h.writes.failing = false;
}

void CountRepeat(std::string_view line) {
  Health& h = TheHealth();
  MutexLock lock(h.mu);
  auto it = h.repeats.find(line);
  if (it == h.repeats.end()) it = h.repeats.emplace(std::string(line), 0).first;
  ++it->second;
}

std::map<std::string, uint64_t, std::less<>> RepeatsHeldBack() {
  Health& h = TheHealth();
  MutexLock lock(h.mu);
  return h.repeats;
}

bool Throttle::Allow(std::string_view text, std::chrono::steady_clock::time_point now) {
  {
    MutexLock lock(mu_);
    if (!last_ || now - *last_ >= interval_ || text != lastText_) {
      last_ = now;
      lastText_ = text;
      return true;
    }
  }
  CountRepeat(line_);
  return false;
}

}  // namespace vx::logging
