#pragma once
// Where the daemon learns of interpreter starts the moment they happen. A
// source reads one kernel facility on a thread of its own and hands each
// start to the sink; the 5-second scan of the process table runs beside it
// whatever it does, and catches what it lost.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/modules/processanalysis/exec/exec_event.h"
#include "internal/modules/processanalysis/exec/interpreter_set.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

struct ExecSink {
  // One start; called on the source's reader thread, which it must not hold up.
  std::function<void(ExecEvent&& event)> event;
  // `n` starts (at least) were lost: the process table should be scanned now.
  std::function<void(uint64_t n)> lost;
};

class ExecSource {
 public:
  virtual ~ExecSource() = default;
  [[nodiscard]] virtual ExecSourceKind Kind() const = 0;
  // Starts reading with the interpreters `interpreters`; an error says why
  // the source cannot run on this host (no BTF, not permitted, ...).
  [[nodiscard]] virtual Status Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) = 0;
  // Stops reading and lets go of everything the source holds in the kernel.
  virtual void Stop() = 0;
  // Why the source stopped working while it ran; nullopt while it works.
  [[nodiscard]] virtual std::optional<std::string> Failure() const = 0;
  [[nodiscard]] virtual ExecSourceCounters Counters() const = 0;
  // The interpreter executables changed.
  virtual void SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) = 0;
};

// Makes the source of a kind, or null when this build or this test has none.
using ExecSourceFactory = std::function<std::unique_ptr<ExecSource>(ExecSourceKind kind)>;

}  // namespace vx::processanalysis
