#pragma once
// Interpreter starts from the kernel's process connector (a netlink socket,
// every Linux kernel; root in the host's namespaces only). The kernel tells
// only which process exec'd or changed its user; everything else is read
// under /proc at once: the start is checked against the event's time (a PID
// reused since is not taken for the process that exec'd), a pidfd is held
// while the arguments, directory and root are read, and what was read counts
// only if that process still had not been reaped afterwards. A receive buffer
// of 16 MiB takes bursts; an overflow (ENOBUFS: starts lost, how many is not
// told) asks for a scan of the process table at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/exec/exec_source.h"
#include "internal/wiring/paths.h"
#include "pkg/common/files.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// One message of the connector, as far as this source reads it.
struct ConnectorMessage {
  enum class What { Ack, Exec, Uid, Other };
  What what = What::Other;
  uint32_t seq = 0;  // the message's sequence number (per CPU)
  uint32_t ack = 0;
  uint32_t cpu = 0;
  uint64_t timestampNs = 0;  // CLOCK_MONOTONIC when the kernel sent it
  int64_t pid = 0;           // the thread
  int64_t tgid = 0;          // its thread group
  int64_t ruid = -1;         // Uid
  int64_t euid = -1;
  uint32_t err = 0;  // Ack
};

// The connector messages of one datagram; what is cut short or of another
// kind of message is skipped.
[[nodiscard]] std::vector<ConnectorMessage> ParseConnectorDatagram(std::span<const std::byte> bytes);

class ConnectorExecSource final : public ExecSource {
 public:
  struct Options {
    std::string procRoot = kDefaultProcRoot;
    int receiveBuffer = 16 << 20;
    // Command lines are read at once up to this size; longer ones are
    // completed from /proc by the analysis.
    size_t maxArgBytes = size_t{256} * 1024;
    // How long the kernel is given to acknowledge a subscription.
    std::chrono::milliseconds ackWait{500};
  };

  explicit ConnectorExecSource(Options options);
  ConnectorExecSource() : ConnectorExecSource(Options()) {}
  ~ConnectorExecSource() override;
  ConnectorExecSource(const ConnectorExecSource&) = delete;
  ConnectorExecSource& operator=(const ConnectorExecSource&) = delete;

  [[nodiscard]] ExecSourceKind Kind() const override { return ExecSourceKind::Connector; }
  [[nodiscard]] Status Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) override;
  void Stop() override;
  [[nodiscard]] std::optional<std::string> Failure() const override;
  [[nodiscard]] ExecSourceCounters Counters() const override;
  void SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) override;

  // True when the kernel accepted the filter for exec and user changes (6.6
  // and later); otherwise every fork and exit arrives too and is skipped.
  [[nodiscard]] bool Filtered() const { return filtered_; }

 private:
  // One message to the connector: `op` (listen or ignore), with the event
  // filter or without.
  [[nodiscard]] Status Send(uint32_t op, bool filter, uint32_t ack);
  [[nodiscard]] Status Subscribe();
  void ReaderLoop();
  void Handle(const ConnectorMessage& m);
  // The start of `tgid`, read under /proc now; nullopt when it is no
  // interpreter, or the process is gone or is not the one of the event.
  [[nodiscard]] std::optional<ExecEvent> ReadStart(int64_t tgid, uint64_t eventMonoNs);
  [[nodiscard]] std::shared_ptr<const InterpreterSet> Interpreters() const;

  const Options options_;
  ExecSink sink_;  // set by Start before the reader runs
  UniqueFd fd_;    // set by Start, closed by Stop after the reader ended
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> filtered_{false};

  mutable Mutex mu_;
  std::shared_ptr<const InterpreterSet> interpreters_ GUARDED_BY(mu_);
  std::optional<std::string> failure_ GUARDED_BY(mu_);

  // Reader only: the last sequence number per CPU, to count what an
  // unfiltered subscription lost.
  std::vector<int64_t> lastSeq_;
  int64_t monoToBootNs_ = 0;
  std::chrono::steady_clock::time_point clockRead_{};
  long ticksPerSecond_ = 100;

  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> gone_{0};
};

}  // namespace vx::processanalysis
