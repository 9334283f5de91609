#include "pkg/util/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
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
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, kTimeLayout, &tm);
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
  if (rest.size() != 23 || std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *out = system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

// gzip `src` to `src.gz` (written to a temporary name first), keeping its mode.
bool CompressFile(const fs::path& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  fstat(in, &st);
  const fs::path tmp = src.string() + ".gz.tmp";
  int outfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (outfd < 0) {
    ::close(in);
    return false;
  }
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
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  ::chmod(tmp.c_str(), st.st_mode & 07777);
  fs::rename(tmp, src.string() + ".gz", ec);
  if (ec) return false;
  fs::remove(src, ec);
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotationOptions options, Clock now)
    : options_(std::move(options)), now_(std::move(now)) {
  maint_thread_ = std::thread([this] { MaintenanceLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(maint_mu_);
    maint_stop_ = true;
  }
  maint_cv_.notify_all();
  maint_thread_.join();
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFileWriter::BackupName(const fs::path& file, system_clock::time_point t) {
  return fmt::format("{}-{}{}", file.stem().string(), TimestampUtc(t), file.extension().string());
}

Status RotatingFileWriter::OpenLocked() {
  const std::string path = options_.file.string();
  // Created 0644 whatever the umask; appended to when it exists.
  // Never through a link planted at the name, and only into a regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_);
  if (fd < 0) return Fail("open {}: {}", path, ErrnoText(errno));
  struct stat st{};
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open {}: not a regular file", path);
  }
  if (fstat(fd, &st) == 0) {
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ == 0) ::fchmod(fd, mode_);
  }
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    ::close(fd);
    return Fail("fdopen {}: {}", path, ErrnoText(errno));
  }
  return Ok();
}

Status RotatingFileWriter::RotateLocked() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  struct stat st{};
  if (::stat(options_.file.c_str(), &st) == 0) {
    mode_ = st.st_mode & 07777;
    fs::rename(options_.file, options_.file.parent_path() / BackupName(options_.file, now_()), ec);
    if (ec) return Fail("rotate {}: {}", options_.file.string(), ec.message());
  }
  size_ = 0;
  auto st_open = OpenLocked();
  {
    std::lock_guard lock(maint_mu_);
    maint_pending_ = true;
  }
  maint_cv_.notify_all();
  return st_open;
}

Status RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) {
    if (auto s = OpenLocked(); !s) return s;
  }
  if (size_ > 0 && size_ + data.size() > options_.max_bytes) {
    if (auto s = RotateLocked(); !s) return s;
  }
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return Fail("write {}: {}", options_.file.string(), ErrnoText(errno));
  }
  // Line-at-a-time: a crash must not lose what was logged just before it.
  std::fflush(file_);
  size_ += data.size();
  return Ok();
}

void RotatingFileWriter::Flush() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileWriter::WaitForMaintenance() {
  std::unique_lock lock(maint_mu_);
  maint_cv_.wait(lock, [this] { return !maint_pending_ && !maint_busy_; });
}

void RotatingFileWriter::MaintenanceLoop() {
  std::unique_lock lock(maint_mu_);
  for (;;) {
    maint_cv_.wait(lock, [this] { return maint_pending_ || maint_stop_; });
    if (maint_pending_) {
      maint_pending_ = false;
      maint_busy_ = true;
      lock.unlock();
      Maintain();
      lock.lock();
      maint_busy_ = false;
      maint_cv_.notify_all();
      continue;
    }
    if (maint_stop_) return;
  }
}

void RotatingFileWriter::Maintain() {
  struct Backup {
    fs::path path;
    system_clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const fs::path dir = options_.file.parent_path().empty() ? fs::path(".") : options_.file.parent_path();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    system_clock::time_point t;
    if (it->is_regular_file(ec) && ParseBackupTime(options_.file, it->path().filename().string(), &t)) {
      backups.push_back({it->path(), t});
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = now_() - options_.max_age;
  std::vector<Backup> kept;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<int>(kept.size()) >= options_.max_backups || backups[i].time < cutoff) {
      fs::remove(backups[i].path, ec);
    } else {
      kept.push_back(backups[i]);
    }
  }
  if (!options_.compress) return;
  for (auto& b : kept) {
    if (b.path.extension() != ".gz") CompressFile(b.path);
  }
}

std::string FormatLine(google::LogSeverity severity, const std::tm& t, int32_t usec, int pid, std::string_view base_file,
                       int line, std::string_view message) {
  static constexpr char kLetters[] = "IWEF";
  const char letter = severity >= 0 && severity < 4 ? kLetters[severity] : 'I';
  std::string out = fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:7d} {}:{}] {}", letter, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, usec, pid, base_file, line, message);
  if (!out.ends_with('\n')) out.push_back('\n');
  return out;
}

namespace {

// Routes every glog message: to the file once it is in use, to stderr before
// that, and error lines to stderr as well.
class DaemonSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    const std::string text = FormatLine(severity, time.tm(), time.usec(), pid_, base_filename, line,
                                        std::string_view(message, message_len));
    std::shared_ptr<RotatingFileWriter> writer;
    {
      std::lock_guard lock(mu_);
      writer = writer_;
    }
    const bool to_file = writer && !to_stderr_only_.load();
    if (to_file) (void)writer->Write(text);
    if (!to_file || also_stderr_.load() || severity >= google::GLOG_ERROR) {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }

  void SetWriter(std::shared_ptr<RotatingFileWriter> w) {
    std::lock_guard lock(mu_);
    writer_ = std::move(w);
  }
  void Flush() {
    std::lock_guard lock(mu_);
    if (writer_) writer_->Flush();
    std::fflush(stderr);
  }

  std::atomic<bool> to_stderr_only_{false};
  std::atomic<bool> also_stderr_{false};

 private:
  const int pid_ = static_cast<int>(::getpid());
  std::mutex mu_;
  std::shared_ptr<RotatingFileWriter> writer_;  // guarded by mu_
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

}  // namespace vx::logging
