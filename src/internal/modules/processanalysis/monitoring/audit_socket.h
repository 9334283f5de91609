#pragma once
// The audit dispatcher's af_unix socket: a reader thread queues what arrives,
// a periodic task cuts the queue into record lines for the message handler.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/modules/processanalysis/monitoring/audit_handler.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"

namespace vx::processanalysis {

inline constexpr char kAuditSocketPath[] = "/var/run/audispd_events";

class AuditDSocket {
 public:
  struct Options {
    std::string path = kAuditSocketPath;
    TickerFactory tickers = RealTickers();
    int interval_seconds = 3;
    size_t read_size = 4096;
    size_t max_chunks_per_run = 1000;
    // Chunks queued at most (about 64 MB of reads); beyond it the oldest are
    // dropped and counted, so a flood cannot exhaust memory and what comes
    // after it is still seen.
    size_t max_queued_chunks = 16384;
    // An unfinished line is kept back up to this size; audit records are far
    // shorter (the kernel splits long ones).
    size_t max_pending_line = 1 << 20;
  };

  // Creates the handler and starts the processing task. Inactive, not connected.
  AuditDSocket() : AuditDSocket(Options(), AuditDMessageHandler::Options()) {}
  AuditDSocket(Options options, AuditDMessageHandler::Options handlerOptions);
  AuditDSocket(const AuditDSocket&) = delete;
  AuditDSocket& operator=(const AuditDSocket&) = delete;
  // Closes the connection, joins the reader thread and stops the task.
  ~AuditDSocket();

  // Connects and reads until the connection ends; blocks the calling thread.
  // Does nothing once Close has been called.
  void Create();
  // Runs Create on the socket's own reader thread (once per socket object).
  void StartReader();
  // Ends the connection: a blocked read returns, and the reader thread started
  // by StartReader is joined. Final: no connection is made afterwards.
  void Close();

  void Enable() { status_ = true; }
  void Disable() { status_ = false; }
  [[nodiscard]] bool GetStatus() const { return status_; }
  [[nodiscard]] bool IsConnected() const;
  [[nodiscard]] AuditDMessageHandler& GetMessageHandler() { return *messageHandler_; }
  [[nodiscard]] const std::string& path() const { return options_.path; }

  // One run of the processing task.
  void ProcessChunks();
  // Appends one read to the queue (the reader's step); false when the oldest
  // had to be dropped for it.
  bool Push(std::string chunk);
  [[nodiscard]] size_t QueuedChunks() const;
  [[nodiscard]] uint64_t DroppedChunks() const { return dropped_; }

 private:
  void RunProcessHandler();
  void ReadLoop(int fd);

  const Options options_;
  const std::unique_ptr<AuditDMessageHandler> messageHandler_;
  std::atomic<bool> status_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> lastDropReport_{0};  // steady-clock ns of the last report; 0: none yet

  mutable std::mutex queueMu_;
  std::deque<std::string> cache_;  // guarded by queueMu_
  // Data was dropped just before the front chunk; whether the last dropped
  // chunk ended a line. Both guarded by queueMu_.
  bool gap_ = false;
  bool gapAtLineStart_ = false;

  std::mutex runMu_;       // serialises runs of ProcessChunks
  std::string remainder_;  // guarded by runMu_

  mutable std::mutex connMu_;
  int fd_ = -1;             // guarded by connMu_; the reader closes it after leaving its loop
  bool closed_ = false;     // guarded by connMu_
  bool connected_ = false;  // guarded by connMu_
  std::thread reader_;      // guarded by connMu_

  std::shared_ptr<Task> task_;  // set once in the constructor
};

}  // namespace vx::processanalysis
