#include "internal/modules/processanalysis/incidents/communication_handler.h"

#include <fmt/format.h>
#include <glog/logging.h>

#include <vector>

#include "pkg/apiendpoint/endpoints.h"

namespace vx::processanalysis {
namespace {

// The "message" member as %s prints it.
std::string MessageText(const nlohmann::json& response) {
  if (!response.is_object()) return "<nil>";
  const auto it = response.find("message");
  if (it == response.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// How the save endpoint words a request that got no 2xx answer.
constexpr std::string_view kNotSent = "error while sending request: ";

// Statuses that refuse the incident itself: sending it again would only
// hold every incident behind it.
bool RefusesTheIncident(int status) { return status == 400 || status == 413 || status == 415 || status == 422; }

}  // namespace

api::JsonBody BuildIncident(const GroupProcessInfo& group, std::string_view incidentType) {
  api::JsonBody incident = api::JsonBody::object();
  incident["GroupProcessInfo"] = group;
  incident["Incident"] = "ProcessAnalysis";
  incident["IncidentType"] = incidentType;
  return incident;
}

Delivery SendStoredIncident(api::VantrixoApi& api, const StoredIncident& stored, std::string* failure) {
  const bool killed = stored.type == kIncidentKilled;
  api::JsonBody incident;
  try {
    incident = api::JsonBody::parse(stored.body);
  } catch (const std::exception& e) {
    LOG(INFO) << "Error: a stored " << stored.type << " incident is not JSON (" << e.what() << "); it is given up";
    return Delivery::Refused;
  }
  const std::vector<api::JsonBody> incidents{std::move(incident)};
  auto resp = apiendpoint::V2ServicesProcessAnalysisSave(api, incidents, {{kIdempotencyKeyHeader, stored.key}});
  if (!resp) {
    LOG(INFO) << "Error: " << (killed ? "SendIncidentKilled" : "SendIncidentInspecting") << " error: " << resp.error();
    const std::string& text = resp.error().message();
    // Anything else went wrong after a 2xx answer: the service has it.
    if (!text.starts_with(kNotSent)) return Delivery::Accepted;
    const auto http = api::AsHttpError(Error(text.substr(kNotSent.size())));
    if (http && RefusesTheIncident(http->StatusCode)) return Delivery::Refused;
    if (failure != nullptr) *failure = fmt::format("{} incident: {}", stored.type, text);
    return Delivery::Failed;
  }
  const auto& answer = *resp;
  if (!killed) {
    LOG(INFO) << "SendIncidentInspecting response: " << MessageText(answer);
  } else if (answer.is_object() && answer.contains("result") && answer["result"].is_boolean() &&
             answer["result"].get<bool>()) {
    LOG(INFO) << "Incident sent successfully";
  } else if (answer.is_object() && answer.contains("status") && answer["status"].is_boolean() &&
             answer["status"].get<bool>()) {
    // The service's own word for success ("Incidents saved."): no error.
    LOG(INFO) << MessageText(answer);
  } else {
    // Delivered: the service answered, whatever it said.
    LOG(ERROR) << MessageText(answer);
  }
  return Delivery::Accepted;
}

CommunicationHandler::CommunicationHandler(std::shared_ptr<Outbox> outbox, Signature signature)
    : outbox_(std::move(outbox)), signature_(std::move(signature)) {}

CommunicationHandler::CommunicationHandler(api::VantrixoApi& api, Signature signature)
    : outbox_(std::make_shared<Outbox>(OutboxOptions{})), signature_(std::move(signature)) {
  outbox_->Start([&api](const StoredIncident& i) { return SendStoredIncident(api, i); });
}

bool CommunicationHandler::SendIncident(std::string_view type, const api::JsonBody& incident) const {
  // Invalid UTF-8 (file names are bytes) is replaced, as the request would.
  return outbox_->Put(type, incident.dump(-1, ' ', false, api::JsonBody::error_handler_t::replace));
}

bool CommunicationHandler::SendIncidentInspecting(const GroupProcessInfo& group) const {
  return SendIncident(kIncidentInspecting, BuildIncident(group, kIncidentInspecting));
}

bool CommunicationHandler::SendIncidentKilled(const GroupProcessInfo& group) const {
  return SendIncident(kIncidentKilled, BuildIncident(group, kIncidentKilled));
}

}  // namespace vx::processanalysis
