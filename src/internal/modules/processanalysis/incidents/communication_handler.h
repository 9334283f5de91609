#pragma once
// Tells the rest of the suite what the analysis found: signatures through the
// command-line tool, incidents through the central API. Stateless apart from
// its references; safe to call from several threads at once.

#include <string>
#include <string_view>

#include "internal/modules/processanalysis/incidents/signature.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/api/api.h"

namespace vx::processanalysis {

inline constexpr char kIncidentInspecting[] = "Inspecting";
inline constexpr char kIncidentKilled[] = "Killed";

// {"GroupProcessInfo": group, "Incident": "ProcessAnalysis", "IncidentType": type},
// members in sorted order.
[[nodiscard]] api::JsonBody BuildIncident(const GroupProcessInfo& group, std::string_view incidentType);

class CommunicationHandler {
 public:
  // `api` outlives the handler.
  CommunicationHandler(api::VantrixoApi& api, Signature signature);

  [[nodiscard]] bool CreateSignature(const std::string& filePath) const { return signature_.CreateSignature(filePath); }
  [[nodiscard]] const Signature& signature() const { return signature_; }

  // Each sends one incident and logs the outcome; a failure is not retried.
  // True when the request reached the central service and it answered.
  bool SendIncidentInspecting(const GroupProcessInfo& group) const;
  bool SendIncidentKilled(const GroupProcessInfo& group) const;

 private:
  api::VantrixoApi& api_;
  const Signature signature_;
};

}  // namespace vx::processanalysis
