#pragma once
// The module's status for administrators: a JSON file rewritten every minute
// (read back by the -status option), the same counters in the Prometheus text
// format for a textfile collector, and the text a person reads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/status/counters.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

inline constexpr char kStatusFileName[] = "status.json";
inline constexpr char kMetricPrefix[] = "vantrixo_process_analysis_";

// The status file of the module whose files are under `varDir`.
[[nodiscard]] std::string StatusFilePath(const std::string& varDir);

// What the counters do not hold, read by the worker when the status is written.
struct StatusFacts {
  int64_t nowUnix = 0;
  bool reportOnly = false;
  bool moduleEnabled = false;
  bool auditEnabled = false;  // the configuration asks for the audit stream
  bool auditRunning = false;  // the monitor is up
  uint64_t rulesCount = 0;
  int64_t rulesDateUnix = 0;  // modification time of the rules file; 0 when there is none
  // The audit stream's figures while a monitor exists.
  struct AuditStream {
    bool connected = false;
    uint64_t reconnects = 0;
    uint64_t eventsAnalysed = 0;
    uint64_t readsDropped = 0;
    uint64_t openEventsDropped = 0;
    uint64_t watchedFiles = 0;
    uint64_t rulesInPlace = 0;
  } audit;
  // Where interpreter starts are learnt of at once.
  struct ExecSource {
    std::string setting = "auto";  // "core.exec_source"
    std::string running = "scan";  // ebpf, connector, audit, or scan (none)
    int64_t sinceUnix = 0;         // when it started; 0 when none runs
    uint64_t seen = 0;             // starts reported
    uint64_t lost = 0;             // starts the source lost (kernel ring, socket overflow, audit data)
    uint64_t dropped = 0;          // starts the analysis queue dropped
    uint64_t gone = 0;             // reported processes that had ended before they were read
    uint64_t fallbacks = 0;        // a later choice was started for lack of a better one
    uint64_t failures = 0;         // sources that failed while running
    bool degraded = false;         // none runs since one failed: the scan runs every second
    std::string lastProblem;
  } exec;
  // Incidents waiting in the outbox.
  struct Outbox {
    uint64_t queued = 0;
    uint64_t bytes = 0;
    int64_t oldestQueuedAtUnix = 0;  // 0 when none waits
    bool durable = true;             // stored in the file, not only in memory
  } outbox;
  // The configuration files' state (ConfigHealth::Status); null: not known.
  nlohmann::ordered_json config{};
  // The scan result cache; no state: there is no cache manager.
  struct Cache {
    std::string state;  // "open", "unavailable" or "read-only"
    int64_t sinceUnix = 0;
    uint64_t reopens = 0;
    int64_t nextAttemptUnix = 0;  // 0 while open
    LastError failures;           // failed opens and connections found read-only
  } cache{};
  // The log file.
  LastError logWrites{};                                           // failed writes
  bool logWriting = true;                                          // the last write went through
  std::map<std::string, uint64_t, std::less<>> repeatsHeldBack{};  // lines held back, by what they say
};

// The status document; times as UTC text and as Unix seconds.
[[nodiscard]] nlohmann::ordered_json StatusJson(const StatusFacts& facts, const ModuleCounters& counters);

// The status document in the Prometheus text format (version 0.0.4), every
// metric prefixed and with its HELP and TYPE lines. `missing`, when given,
// collects the paths it read that `status` lacks (read as 0): a status
// StatusJson built lacks none.
[[nodiscard]] std::string PrometheusText(const nlohmann::json& status, std::vector<std::string>* missing = nullptr);

// The status document for a person; `missing` as for PrometheusText.
[[nodiscard]] std::string StatusForPerson(const nlohmann::json& status, std::vector<std::string>* missing = nullptr);

// Replaces `path` at once with `content` and mode `mode`: a temporary file in
// the same directory (a dot name that no collector picks up), then a rename.
// A link or directory at `path` is replaced, never written through.
[[nodiscard]] Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vx::processanalysis
