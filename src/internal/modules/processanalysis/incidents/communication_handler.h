#pragma once
// Tells the rest of the suite what the analysis found: signatures through the
// command-line tool, incidents through the central API. An incident is
// stored in the outbox, serialised as the group is at that moment, and sent
// by the outbox's own sender: the analysis never waits on the network. Safe
// to call from several threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/processanalysis/incidents/outbox.h"
#include "internal/modules/processanalysis/incidents/signature.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/api/api.h"

namespace vx::processanalysis {

inline constexpr char kIncidentInspecting[] = "Inspecting";
inline constexpr char kIncidentKilled[] = "Killed";
// Carries the incident's key on every delivery of it: the service tells a
// repeated delivery (the answer to an earlier one was lost) by it. A header,
// so that the incident's own members stay exactly what the service parses.
inline constexpr char kIdempotencyKeyHeader[] = "Idempotency-Key";

// {"GroupProcessInfo": group, "Incident": "ProcessAnalysis", "IncidentType": type},
// members in sorted order.
[[nodiscard]] api::JsonBody BuildIncident(const GroupProcessInfo& group, std::string_view incidentType);

// Sends one stored incident through the save endpoint with its key and logs
// the outcome of the attempt: "Incident sent successfully" or the answer's
// message for "Killed", "SendIncidentInspecting response: ..." for
// "Inspecting", "Error: SendIncident<Type> error: ..." when it failed. A
// 2xx answer is accepted whatever it says; 400, 413, 415 and 422 refuse the
// incident itself; anything else is tried again later.
// A failed attempt's error goes to `failure` when given.
[[nodiscard]] Delivery SendStoredIncident(api::VantrixoApi& api, const StoredIncident& incident,
                                          std::string* failure = nullptr);

class CommunicationHandler {
 public:
  // Incidents go to `outbox`, whose sender the caller starts.
  CommunicationHandler(std::shared_ptr<Outbox> outbox, Signature signature);
  // Incidents go to an outbox in memory, sent through `api` (which outlives
  // the handler) from now on.
  CommunicationHandler(api::VantrixoApi& api, Signature signature);

  [[nodiscard]] bool CreateSignature(const std::string& filePath) const { return signature_.CreateSignature(filePath); }
  [[nodiscard]] const Signature& signature() const { return signature_; }

  // Each stores one incident, serialised now, for the sender; true when it
  // was stored.
  bool SendIncidentInspecting(const GroupProcessInfo& group) const;
  bool SendIncidentKilled(const GroupProcessInfo& group) const;
  // An incident built earlier (BuildIncident).
  bool SendIncident(std::string_view type, const api::JsonBody& incident) const;

  [[nodiscard]] Outbox& outbox() const { return *outbox_; }

 private:
  const std::shared_ptr<Outbox> outbox_;
  const Signature signature_;
};

}  // namespace vx::processanalysis
