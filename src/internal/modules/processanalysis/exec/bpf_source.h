#pragma once
// Interpreter starts from a small kernel program on the scheduler's exec
// tracepoint (libbpf, CO-RE). The kernel keeps every start whose executable
// is not an interpreter away from the daemon, reads the arguments from the
// new image after the exec (where nobody can change them yet), and writes
// one record of its own length into a ring buffer. While starts come, the
// reader polls the ring every 10 ms and is woken early only when a quarter
// of it is full, so a storm costs one wake-up per batch, not one per start;
// after a quiet second it sleeps, and the next record wakes it at once. Starts
// the ring had no room for are counted by the kernel program, exactly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/exec/exec_source.h"
#include "internal/wiring/paths.h"
#include "pkg/util/thread_annotations.h"

struct vx_exec;
struct bpf_link;
struct ring_buffer;

namespace vx::processanalysis {

class BpfExecSource final : public ExecSource {
 public:
  struct Options {
    std::string procRoot = kDefaultProcRoot;
    std::string btfPath = "/sys/kernel/btf/vmlinux";
    // A power of two, at least a page.
    uint32_t ringBytes = 4u << 20;
    std::chrono::milliseconds poll{10};
    // Without records for this long the reader sleeps until the next one
    // (looking again at least every `sleepPoll`).
    std::chrono::milliseconds quiet{1000};
    std::chrono::milliseconds sleepPoll{100};
    // Also report executables named like an interpreter (false: only the
    // files of the set, by inode).
    bool matchNames = true;
    // The hooks tried, in order: "tp_btf", "raw_tp", "tp".
    std::vector<std::string> hooks = {"tp_btf", "raw_tp", "tp"};
  };

  explicit BpfExecSource(Options options);
  BpfExecSource() : BpfExecSource(Options()) {}
  ~BpfExecSource() override;
  BpfExecSource(const BpfExecSource&) = delete;
  BpfExecSource& operator=(const BpfExecSource&) = delete;

  [[nodiscard]] ExecSourceKind Kind() const override { return ExecSourceKind::Ebpf; }
  [[nodiscard]] Status Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) override;
  void Stop() override;
  [[nodiscard]] std::optional<std::string> Failure() const override;
  [[nodiscard]] ExecSourceCounters Counters() const override;
  void SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) override;

  // The hook the program runs on ("tp_btf", "raw_tp" or "tp"); "" before Start.
  [[nodiscard]] std::string Hook() const;
  // The kernel's id of the loaded program (for bpf_stats); 0 when none.
  [[nodiscard]] uint32_t ProgramId() const;

 private:
  // Opens, loads and attaches the program on the hook of index `hook` (of kHooks).
  [[nodiscard]] Status Load(int hook, const InterpreterSet& interpreters);
  void Unload();
  void ApplyInterpreters(const InterpreterSet& interpreters) REQUIRES(mapMu_);
  // The executable names the program reports besides the set's files.
  void WriteNames(vx_exec* skel, const InterpreterSet& interpreters) const;
  void ReaderLoop();
  static int OnRecord(void* self, void* data, size_t size);
  void Deliver(const void* data, size_t size);

  const Options options_;
  ExecSink sink_;  // set by Start before the reader runs

  // The loaded program; made by Start, released by Stop, used by the reader
  // in between.
  vx_exec* skel_ = nullptr;
  ring_buffer* ring_ = nullptr;
  int hook_ = -1;
  bpf_link* link_ = nullptr;

  mutable Mutex mapMu_;
  std::set<uint64_t> mapped_ GUARDED_BY(mapMu_);  // inode numbers in the kernel map

  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable Mutex failMu_;
  std::optional<std::string> failure_ GUARDED_BY(failMu_);

  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> lostReported_{0};  // reader only
  std::atomic<uint64_t> gone_{0};
  std::atomic<uint64_t> malformed_{0};
};

}  // namespace vx::processanalysis
