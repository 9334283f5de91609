#include "internal/modules/processanalysis/audit/audit_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace vx::processanalysis {

namespace {

// What a queued read costs beyond its bytes: its queue slot and the
// allocator's header.
constexpr size_t kChunkOverhead = 64;

}  // namespace

AuditDSocket::AuditDSocket(Options options, AuditDMessageHandler::Options handlerOptions)
    : options_(std::move(options)),
      messageHandler_(std::make_unique<AuditDMessageHandler>(std::move(handlerOptions))),
      readsDropped_(options_.steady_now) {
  if (options_.process_on_arrival) processor_ = std::thread([this] { ProcessLoop(); });
}

AuditDSocket::~AuditDSocket() {
  Close();
  {
    MutexLock lock(queueMu_);
    stopping_ = true;
  }
  arrived_.NotifyAll();
  if (processor_.joinable()) processor_.join();
}

bool AuditDSocket::IsConnected() const {
  MutexLock lock(connMu_);
  return connected_;
}

AuditDSocket::Stats AuditDSocket::GetStats() const {
  Stats s;
  {
    MutexLock lock(connMu_);
    s.connected = connected_;
    s.since = since_;
    s.connections = connections_;
    s.reconnects = connections_ > 0 ? connections_ - 1 : 0;
  }
  s.bytes_read = bytesRead_;
  s.reads_dropped = readsDropped_.Total();
  s.bytes_dropped = bytesDropped_;
  s.held_bytes = HeldBytes();
  return s;
}

void AuditDSocket::StartReader() {
  MutexLock lock(connMu_);
  if (closed_ || reader_.joinable()) return;
  reader_ = std::thread([this] { ReaderLoop(); });
}

void AuditDSocket::Create() { (void)ConnectAndRead(true); }

void AuditDSocket::ReaderLoop() {
  auto wait = options_.reconnect_first;
  bool reported = false;  // the current outage has been logged
  for (;;) {
    const End end = ConnectAndRead(!reported);
    if (end == End::Closed) return;
    if (end == End::Lost) {
      reported = false;
      wait = options_.reconnect_first;
    } else {
      reported = true;
    }
    if (!WaitUnlessClosed(wait)) return;
    if (end == End::Unavailable) wait = std::min(wait * 2, options_.reconnect_max);
  }
}

bool AuditDSocket::WaitUnlessClosed(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(connMu_);
  while (!closed_) {
    if (!closedCv_.WaitUntil(connMu_, deadline)) return !closed_;
  }
  return false;
}

AuditDSocket::End AuditDSocket::ConnectAndRead(bool reportUnavailable) {
  {
    MutexLock lock(connMu_);
    if (closed_) return End::Closed;
  }
  auto unavailable = [&](const std::string& why) {
    {
      MutexLock lock(connMu_);
      if (since_ == std::chrono::system_clock::time_point{}) since_ = options_.now();
    }
    if (reportUnavailable) {
      LOG(INFO) << "Auditd is enabled in config but socket not available (dial unix " << options_.path << ": " << why
                << "); process analysis will use PS only";
    }
    return End::Unavailable;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options_.path.empty() || options_.path.size() >= sizeof(addr.sun_path)) {
    return unavailable("invalid socket path length");
  }
  std::memcpy(addr.sun_path, options_.path.data(), options_.path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unavailable("socket: " + ErrnoText(errno));
  {
    MutexLock lock(connMu_);
    if (closed_) {
      ::close(fd);
      return End::Closed;
    }
    fd_ = fd;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    {
      MutexLock lock(connMu_);
      fd_ = -1;
    }
    ::close(fd);
    return unavailable("connect: " + ErrnoText(err));
  }
  {
    // A new stream begins at a line start: a line the old one left unfinished
    // is not glued to it.
    MutexLock lock(queueMu_);
    nextGap_ = true;
    nextGapAtLineStart_ = true;
  }
  {
    MutexLock lock(connMu_);
    connected_ = true;
    since_ = options_.now();
    ++connections_;
  }
  LOG(INFO) << "Auditd socket connected: " << options_.path;
  const End end = ReadLoop(fd);
  {
    MutexLock lock(connMu_);
    fd_ = -1;
    connected_ = false;
    since_ = options_.now();
  }
  // Closed only here, after fd_ is cleared, so Close never shuts down a
  // descriptor number that was handed out again.
  ::close(fd);
  return end;
}

AuditDSocket::End AuditDSocket::ReadLoop(int fd) {
  const size_t readSize = options_.read_size == 0 ? 4096 : options_.read_size;
  // Each read is queued at its own size: a buffer of the full read size per
  // small read would hold many times the data it carries.
  std::vector<char> buf(readSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      bytesRead_ += static_cast<uint64_t>(n);
      Push(std::string(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    bool closing = false;
    {
      MutexLock lock(connMu_);
      closing = closed_;
    }
    if (closing) {
      LOG(INFO) << "Network connection closed: read unix " << options_.path << ": use of closed network connection";
      return End::Closed;
    }
    LOG(INFO) << "Error: reading from Unix socket: " << (n == 0 ? std::string("EOF") : ErrnoText(err));
    return End::Lost;
  }
}

void AuditDSocket::Close() {
  std::thread reader;
  {
    MutexLock lock(connMu_);
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader = std::move(reader_);
  }
  closedCv_.NotifyAll();
  if (reader.joinable()) reader.join();
}

bool AuditDSocket::Push(std::string data) {
  Chunk chunk;
  chunk.cost = data.capacity() + kChunkOverhead;
  chunk.data = std::move(data);
  uint64_t dropped = 0, droppedBytes = 0;
  {
    MutexLock lock(queueMu_);
    chunk.gapBefore = std::exchange(nextGap_, false);
    chunk.gapAtLineStart = nextGapAtLineStart_;
    // The oldest data goes, so what happens now is still seen after a flood.
    while (!cache_.empty() && queuedBytes_ + inflightBytes_ + chunk.cost > options_.max_held_bytes) {
      const bool endedLine = cache_.front().data.ends_with('\n');
      queuedBytes_ -= cache_.front().cost;
      droppedBytes += cache_.front().data.size();
      ++dropped;
      cache_.pop_front();
      Chunk& next = cache_.empty() ? chunk : cache_.front();
      next.gapBefore = true;
      next.gapAtLineStart = endedLine;
    }
    queuedBytes_ += chunk.cost;
    cache_.push_back(std::move(chunk));
  }
  arrived_.NotifyOne();
  if (dropped == 0) return true;
  bytesDropped_ += droppedBytes;
  if (const auto report = readsDropped_.Add(dropped)) {
    LOG(WARNING) << "Error: audit socket queue full (" << options_.max_held_bytes
                 << " bytes held); dropping the oldest audit data: " << report->total << " reads dropped in all";
  }
  return false;
}

size_t AuditDSocket::QueuedChunks() const {
  MutexLock lock(queueMu_);
  return cache_.size();
}

size_t AuditDSocket::HeldBytes() const {
  MutexLock lock(queueMu_);
  return queuedBytes_ + inflightBytes_;
}

void AuditDSocket::ProcessLoop() {
  MutexLock lock(queueMu_);
  for (;;) {
    while (!stopping_ && cache_.empty()) arrived_.Wait(queueMu_);
    if (stopping_) return;
    // What arrives together is parsed together: one batch, one listing of
    // the processes it reports.
    if (queuedBytes_ < options_.max_batch_bytes && options_.coalesce.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + options_.coalesce;
      while (!stopping_ && queuedBytes_ < options_.max_batch_bytes && arrived_.WaitUntil(queueMu_, deadline)) {}
      if (stopping_) return;
    }
    lock.Unlock();
    ProcessChunks();
    lock.Lock();
  }
}

void AuditDSocket::ProcessChunks() {
  while (ProcessBatch()) {}
}

bool AuditDSocket::ProcessBatch() {
  MutexLock run(runMu_);
  std::vector<Chunk> taken;
  {
    MutexLock lock(queueMu_);
    if (stopping_) return false;
    if (!status_) {
      cache_.clear();
      queuedBytes_ = 0;
      return false;
    }
    size_t cost = 0;
    while (!cache_.empty() && (taken.empty() || cost + cache_.front().cost <= options_.max_batch_bytes)) {
      cost += cache_.front().cost;
      taken.push_back(std::move(cache_.front()));
      cache_.pop_front();
    }
    if (taken.empty()) return false;
    queuedBytes_ -= cost;
    inflightBytes_ = cost;
  }
  struct Done {
    AuditDSocket& s;
    ~Done() {
      MutexLock lock(s.queueMu_);
      s.inflightBytes_ = 0;
    }
  } done{*this};
  // Lines are handed on straight from the chunks; only a line cut by a chunk
  // boundary is put together. The result is that of cutting the joined batch
  // at its last line feed (CutBatch). Everything the batch holds goes to the
  // handler in one call, so that the events it completes are analysed
  // together.
  std::vector<std::string_view> texts;
  std::deque<std::string> joined;  // lines cut by a chunk boundary, put together
  bool sawLineFeed = false;
  for (const Chunk& chunk : taken) {
    std::string_view c(chunk.data);
    if (chunk.gapBefore) {
      // The kept unfinished line lost its end, and the chunk may begin inside
      // a line. Neither half is parsed as a record of its own.
      remainder_.clear();
      skipping_ = !chunk.gapAtLineStart;
    }
    if (skipping_) {
      const size_t lf = c.find('\n');
      if (lf == std::string_view::npos) continue;
      c.remove_prefix(lf + 1);
      skipping_ = false;
    }
    const size_t first = c.find('\n');
    if (first == std::string_view::npos) {
      remainder_.append(c);
      continue;
    }
    sawLineFeed = true;
    const size_t last = static_cast<size_t>(static_cast<const char*>(::memrchr(c.data(), '\n', c.size())) - c.data());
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
  // A batch without any line end: an over-long unfinished line is handed on.
  if (!sawLineFeed && remainder_.size() > options_.max_pending_line) {
    texts.emplace_back(joined.emplace_back(std::move(remainder_)));
    remainder_.clear();
  }
  if (!texts.empty()) messageHandler_->ProcessMessages(texts);
  return true;
}

}  // namespace vx::processanalysis
