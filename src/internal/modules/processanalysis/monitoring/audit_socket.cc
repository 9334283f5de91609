#include "internal/modules/processanalysis/monitoring/audit_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace vx::processanalysis {

AuditDSocket::AuditDSocket(Options options, AuditDMessageHandler::Options handlerOptions)
    : options_(std::move(options)),
      messageHandler_(std::make_unique<AuditDMessageHandler>(std::move(handlerOptions))) {
  RunProcessHandler();
}

AuditDSocket::~AuditDSocket() {
  task_->Stop();
  Close();
}

void AuditDSocket::RunProcessHandler() {
  task_ = runTimer(
      options_.interval_seconds, true,
      [this](Task&) {
        ProcessChunks();
        return Ok();
      },
      options_.tickers);
}

bool AuditDSocket::IsConnected() const {
  std::lock_guard lock(connMu_);
  return connected_;
}

void AuditDSocket::StartReader() {
  std::lock_guard lock(connMu_);
  if (closed_ || reader_.joinable()) return;
  reader_ = std::thread([this] { Create(); });
}

void AuditDSocket::Create() {
  {
    std::lock_guard lock(connMu_);
    if (closed_) return;
  }
  auto unavailable = [this](const std::string& why) {
    LOG(INFO) << "Auditd is enabled in config but socket not available (dial unix " << options_.path << ": " << why
              << "); process analysis will use PS only";
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options_.path.empty() || options_.path.size() >= sizeof(addr.sun_path)) {
    unavailable("invalid socket path length");
    return;
  }
  std::memcpy(addr.sun_path, options_.path.data(), options_.path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    unavailable("socket: " + ErrnoText(errno));
    return;
  }
  {
    std::lock_guard lock(connMu_);
    if (closed_) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    {
      std::lock_guard lock(connMu_);
      fd_ = -1;
    }
    ::close(fd);
    unavailable("connect: " + ErrnoText(err));
    return;
  }
  {
    std::lock_guard lock(connMu_);
    connected_ = true;
  }
  LOG(INFO) << "Auditd socket connected: " << options_.path;
  ReadLoop(fd);
  {
    std::lock_guard lock(connMu_);
    fd_ = -1;
    connected_ = false;
  }
  // Closed only here, after fd_ is cleared, so Close never shuts down a
  // descriptor number that was handed out again.
  ::close(fd);
}

void AuditDSocket::ReadLoop(int fd) {
  const size_t readSize = options_.read_size == 0 ? 4096 : options_.read_size;
  for (;;) {
    // Each read lands in the string that is queued: no second copy.
    std::string buf(readSize, '\0');
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      Push(std::move(buf));
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    bool closing = false;
    {
      std::lock_guard lock(connMu_);
      closing = closed_;
    }
    if (closing) {
      LOG(INFO) << "Network connection closed: read unix " << options_.path << ": use of closed network connection";
    } else {
      LOG(INFO) << "Error: reading from Unix socket: " << (n == 0 ? std::string("EOF") : ErrnoText(err));
    }
    return;
  }
}

void AuditDSocket::Close() {
  std::thread reader;
  {
    std::lock_guard lock(connMu_);
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
}

bool AuditDSocket::Push(std::string chunk) {
  {
    std::lock_guard lock(queueMu_);
    const bool full = cache_.size() >= options_.max_queued_chunks;
    if (full) {
      // The oldest data goes, so what happens now is still seen after a flood.
      gapAtLineStart_ = cache_.front().ends_with('\n');
      cache_.pop_front();
      gap_ = true;
    }
    cache_.push_back(std::move(chunk));
    if (!full) return true;
  }
  const uint64_t dropped = dropped_.fetch_add(1) + 1;
  // At most one report a minute, with the count.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastDropReport_.load();
  if ((last == 0 || now - last >= std::chrono::nanoseconds(std::chrono::minutes(1)).count()) &&
      lastDropReport_.compare_exchange_strong(last, now)) {
    LOG(WARNING) << "Error: audit socket queue full (" << options_.max_queued_chunks
                 << " chunks); dropping the oldest audit data: " << dropped << " reads dropped in all";
  }
  return false;
}

size_t AuditDSocket::QueuedChunks() const {
  std::lock_guard lock(queueMu_);
  return cache_.size();
}

void AuditDSocket::ProcessChunks() {
  std::lock_guard run(runMu_);
  std::vector<std::string> taken;
  bool gap = false, gapAtLineStart = false;
  {
    std::lock_guard lock(queueMu_);
    if (!status_) {
      cache_.clear();
      return;
    }
    if (cache_.empty() && remainder_.empty()) return;
    const size_t n = std::min(cache_.size(), options_.max_chunks_per_run);
    taken.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(cache_.front()));
      cache_.pop_front();
    }
    if (!taken.empty()) {
      gap = std::exchange(gap_, false);
      gapAtLineStart = gapAtLineStart_;
    }
  }
  if (taken.empty()) return;  // an unfinished line waits for its end
  if (gap) {
    // Data was dropped before the first chunk: the kept unfinished line lost
    // its end, and the chunk may begin inside a line. Neither half is parsed
    // as a record of its own.
    remainder_.clear();
    if (!gapAtLineStart) {
      const size_t lf = taken.front().find('\n');
      taken.front().erase(0, lf == std::string::npos ? std::string::npos : lf + 1);
    }
  }
  // Lines are handed on straight from the chunks; only a line cut by a chunk
  // boundary is put together. Joining the whole run into one string first
  // copied every byte of the stream once more and faulted in megabytes of
  // fresh pages each run. The result is that of cutting the joined run at its
  // last line feed (CutBatch).
  // Everything this run holds goes to the handler in one call, so that the
  // events it completes are analysed together.
  std::vector<std::string_view> texts;
  std::deque<std::string> joined;  // lines cut by a chunk boundary, put together
  bool sawLineFeed = false;
  for (const std::string& chunk : taken) {
    const std::string_view c(chunk);
    const size_t first = c.find('\n');
    if (first == std::string_view::npos) {
      remainder_.append(c);
      continue;
    }
    sawLineFeed = true;
    const size_t last =
        static_cast<size_t>(static_cast<const char*>(::memrchr(c.data(), '\n', c.size())) - c.data());
    size_t start = 0;
    if (!remainder_.empty()) {
      remainder_.append(c.substr(0, first));
      texts.emplace_back(joined.emplace_back(std::move(remainder_)));
      remainder_.clear();
      start = first + 1;
    }
    if (last > start) texts.push_back(c.substr(start, last - start));
    remainder_.assign(c.substr(last + 1));
  }
  // A run without any line end: an over-long unfinished line is handed on.
  if (!sawLineFeed && remainder_.size() > options_.max_pending_line) {
    texts.emplace_back(joined.emplace_back(std::move(remainder_)));
    remainder_.clear();
  }
  if (!texts.empty()) messageHandler_->ProcessMessages(texts);
}

}  // namespace vx::processanalysis
