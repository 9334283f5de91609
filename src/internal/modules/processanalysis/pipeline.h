#pragma once
// The analysis pipeline as one immutable value: the stages a scan or an audit
// event passes through, from the process lines to the response. A reload
// builds a new one and swaps it in whole; a run keeps the one it started with.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/incidents/outbox.h"
#include "internal/modules/processanalysis/respond/evaluation.h"
#include "internal/modules/processanalysis/scan/host.h"
#include "internal/modules/processanalysis/stages/analyzer.h"
#include "internal/modules/processanalysis/stages/enricher.h"
#include "internal/modules/processanalysis/stages/grouping.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "pkg/filesystem/symlink_attack_protector.h"

namespace vx::processanalysis {

struct Pipeline {
  std::shared_ptr<ProcessAnalyzerValidating> validating;  // may be null: the rules could not be set up
  std::shared_ptr<RealHost> realHost;                     // null when the options gave a host
  std::shared_ptr<ProcessAnalyzerAuditD> auditd;
  std::shared_ptr<ProcessAnalyzerPs> ps;
  std::shared_ptr<GroupProcesses> grouping;
  std::shared_ptr<ProcessInfoEnricher> enricher;
  std::shared_ptr<cache::DatabaseManager> database;  // null when the cache did not open
  std::shared_ptr<ScanResultStore> store;
  std::shared_ptr<SymlinkAttackProtector> symlinkProtector;
  std::shared_ptr<Outbox> outbox;  // incidents on their way to the central service
  std::shared_ptr<CommunicationHandler> communication;
  std::shared_ptr<ResultEvaluation> evaluation;

  // Groups, enriches and evaluates `infos` (moved into their groups);
  // answers how many processes were evaluated. `stillStarting`, when given,
  // gets the processes whose script could not be told because php had not
  // opened it by the deadline: nothing was decided for them.
  size_t Run(std::vector<ProcessInfo> infos, std::vector<ProcessIdentity>* stillStarting = nullptr) const;
};

// php opens its script only after its own start-up, and the audit stream
// reports it before that. The groups whose php process was still starting
// and did not hold its script yet are enriched again until it does, all of
// them until one deadline: a run waits `limit` at most, however many there are.
inline constexpr std::chrono::milliseconds kStartingWait{500};
void WaitForStartingScripts(const ProcessInfoEnricher& enricher, GroupedMap& groups,
                            std::chrono::milliseconds limit = kStartingWait);

// The cache as the evaluation sees it; without a cache manager nothing is
// recorded or found, and the evaluation treats that as a failed lookup.
[[nodiscard]] std::shared_ptr<ScanResultStore> StoreOver(std::shared_ptr<cache::DatabaseManager> database);

}  // namespace vx::processanalysis
