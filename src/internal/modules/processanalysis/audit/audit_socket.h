#pragma once
// The audit dispatcher's af_unix socket: a reader thread queues what arrives
// and reconnects when the stream ends; a processing thread, woken by arriving
// data, cuts the queue into record lines for the message handler.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/modules/processanalysis/audit/audit_handler.h"
#include "internal/modules/processanalysis/audit/drop_counter.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kAuditSocketPath[] = "/var/run/audispd_events";

class AuditDSocket {
 public:
  struct Options {
    std::string path = kAuditSocketPath;
    // Bytes asked for per read. A busy stream fills large reads; a quiet one
    // gives small reads, which are queued at their own size.
    size_t read_size = size_t{64} * 1024;
    // Audit data held at most, in bytes of memory: the queued reads and the
    // batch being parsed together. Beyond it the oldest reads are dropped and
    // counted, so a flood cannot exhaust memory and what comes after it is
    // still seen.
    size_t max_held_bytes = 64 << 20;
    // Bytes parsed per batch; the events a batch completes are analysed
    // together (one process listing for all of them).
    size_t max_batch_bytes = 4 << 20;
    // Arriving data is given this long to gather before it is parsed, so that
    // the records of one burst are one batch.
    std::chrono::milliseconds coalesce{20};
    // Waits between connection attempts, doubling from the first to the last;
    // after a connection that ended, the first wait applies again.
    std::chrono::milliseconds reconnect_first{100};
    std::chrono::milliseconds reconnect_max{5000};
    // false: nothing is parsed unless ProcessChunks is called (tests, benchmarks).
    bool process_on_arrival = true;
    // An unfinished line is kept back up to this size; audit records are far
    // shorter (the kernel splits long ones).
    size_t max_pending_line = 1 << 20;
    // When the stream changed state, as the status report shows it.
    SystemClock now = RealSystemClock();
    // Paces the log lines about dropped data.
    SteadyClock steady_now = RealSteadyClock();
  };

  // The stream as the status report shows it.
  struct Stats {
    bool connected = false;
    // Since when the stream is in its current state (connected, or not
    // connected); the epoch before the first attempt.
    std::chrono::system_clock::time_point since{};
    uint64_t connections = 0;  // connections made
    uint64_t reconnects = 0;   // connections made after the first
    uint64_t bytes_read = 0;
    uint64_t reads_dropped = 0;
    uint64_t bytes_dropped = 0;
    size_t held_bytes = 0;
  };

  // Creates the handler and, unless switched off, the processing thread.
  // Inactive, not connected.
  AuditDSocket() : AuditDSocket(Options(), AuditDMessageHandler::Options()) {}
  AuditDSocket(Options options, AuditDMessageHandler::Options handlerOptions);
  AuditDSocket(const AuditDSocket&) = delete;
  AuditDSocket& operator=(const AuditDSocket&) = delete;
  // Stops the processing thread, closes the connection and joins the reader.
  ~AuditDSocket();

  // One connection: connects and reads until the connection ends; blocks the
  // calling thread. Does nothing once Close has been called.
  void Create();
  // Runs the reader on the socket's own thread (once per socket object): it
  // connects, reads, and whenever the connection fails or ends connects again
  // after a short wait, until Close.
  void StartReader();
  // Ends the connection and the reader: a blocked read or a wait between
  // attempts returns, and the reader thread is joined. Final: no connection
  // is made afterwards.
  void Close();

  void Enable() { status_ = true; }
  void Disable() { status_ = false; }
  [[nodiscard]] bool GetStatus() const { return status_; }
  [[nodiscard]] bool IsConnected() const;
  [[nodiscard]] Stats GetStats() const;
  [[nodiscard]] AuditDMessageHandler& GetMessageHandler() { return *messageHandler_; }
  [[nodiscard]] const std::string& path() const { return options_.path; }

  // Parses everything queued, batch after batch; drops it while inactive.
  void ProcessChunks();
  // Appends one read to the queue (the reader's step); false when older data
  // had to be dropped for it.
  bool Push(std::string chunk);
  [[nodiscard]] size_t QueuedChunks() const;
  [[nodiscard]] size_t HeldBytes() const;
  [[nodiscard]] uint64_t DroppedChunks() const { return readsDropped_.Total(); }

 private:
  struct Chunk {
    std::string data;
    size_t cost = 0;  // bytes of memory it holds
    // Data is missing just before it (dropped, or a new connection began);
    // whether it begins at the start of a line.
    bool gapBefore = false;
    bool gapAtLineStart = false;
  };
  enum class End { Unavailable, Lost, Closed };

  End ConnectAndRead(bool reportUnavailable);
  void ReaderLoop();
  // Reads until the connection ends; how it ended.
  End ReadLoop(int fd);
  // Sleeps unless Close comes first; false when it did.
  bool WaitUnlessClosed(std::chrono::milliseconds d);
  void ProcessLoop();
  // Takes and parses one batch; false when there was nothing to take.
  bool ProcessBatch();
  void SetConnected(bool connected);

  const Options options_;
  const std::unique_ptr<AuditDMessageHandler> messageHandler_;
  std::atomic<bool> status_{false};
  DropCounter readsDropped_;
  std::atomic<uint64_t> bytesDropped_{0};
  std::atomic<uint64_t> bytesRead_{0};

  mutable Mutex queueMu_;
  CondVar arrived_;  // with queueMu_: data queued, or stopping_
  std::deque<Chunk> cache_ GUARDED_BY(queueMu_);
  size_t queuedBytes_ GUARDED_BY(queueMu_) = 0;    // cost of cache_
  size_t inflightBytes_ GUARDED_BY(queueMu_) = 0;  // cost of the batch being parsed
  // Applies to the next chunk queued: data was dropped before it, or a new
  // connection begins with it.
  bool nextGap_ GUARDED_BY(queueMu_) = false;
  bool nextGapAtLineStart_ GUARDED_BY(queueMu_) = false;
  bool stopping_ GUARDED_BY(queueMu_) = false;

  Mutex runMu_;  // serialises batches
  std::string remainder_ GUARDED_BY(runMu_);
  bool skipping_ GUARDED_BY(runMu_) = false;  // inside a line whose start was lost

  mutable Mutex connMu_;
  CondVar closedCv_;                 // with connMu_: Close was called
  int fd_ GUARDED_BY(connMu_) = -1;  // the reader closes it after leaving its loop
  bool closed_ GUARDED_BY(connMu_) = false;
  bool connected_ GUARDED_BY(connMu_) = false;
  std::chrono::system_clock::time_point since_ GUARDED_BY(connMu_){};
  uint64_t connections_ GUARDED_BY(connMu_) = 0;
  std::thread reader_ GUARDED_BY(connMu_);

  std::thread processor_;  // set once in the constructor
};

}  // namespace vx::processanalysis
