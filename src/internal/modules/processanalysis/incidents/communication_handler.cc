#include "internal/modules/processanalysis/incidents/communication_handler.h"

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

}  // namespace

api::JsonBody BuildIncident(const GroupProcessInfo& group, std::string_view incidentType) {
  api::JsonBody incident = api::JsonBody::object();
  incident["GroupProcessInfo"] = group;
  incident["Incident"] = "ProcessAnalysis";
  incident["IncidentType"] = incidentType;
  return incident;
}

CommunicationHandler::CommunicationHandler(api::VantrixoApi& api, Signature signature)
    : api_(api), signature_(std::move(signature)) {}

bool CommunicationHandler::SendIncidentInspecting(const GroupProcessInfo& group) const {
  const std::vector<api::JsonBody> incidents{BuildIncident(group, kIncidentInspecting)};
  auto resp = apiendpoint::V2ServicesProcessAnalysisSave(api_, incidents);
  if (!resp) {
    LOG(INFO) << "Error: SendIncidentInspecting error: " << resp.error();
    return false;
  }
  LOG(INFO) << "SendIncidentInspecting response: " << MessageText(*resp);
  return true;
}

bool CommunicationHandler::SendIncidentKilled(const GroupProcessInfo& group) const {
  const std::vector<api::JsonBody> incidents{BuildIncident(group, kIncidentKilled)};
  auto resp = apiendpoint::V2ServicesProcessAnalysisSave(api_, incidents);
  if (!resp) {
    LOG(INFO) << "Error: SendIncidentKilled error: " << resp.error();
    return false;
  }
  const auto& answer = *resp;
  if (answer.is_object() && answer.contains("result") && answer["result"].is_boolean() &&
      answer["result"].get<bool>()) {
    LOG(INFO) << "Incident sent successfully";
    return true;
  }
  // Delivered: the service answered, whatever it said.
  LOG(ERROR) << MessageText(answer);
  return true;
}

}  // namespace vx::processanalysis
