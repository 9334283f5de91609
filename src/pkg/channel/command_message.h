#pragma once
// The command message as it arrives on the command channel.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/modules/value.h"
#include "pkg/util/error.h"

namespace vx {

struct CommandData {
  std::string Id;
  std::string ModuleName;
  std::string ClassName;
  std::string MethodName;
  ValueList Args;  // JSON numbers arrive as doubles
  bool SentByApi = false;
  bool ShouldRespond = false;
  int64_t RetryAttempts = 0;

  // "Module.Class"
  [[nodiscard]] std::string DisplayName() const { return ModuleName + "." + ClassName; }
};

struct CommandMessage {
  CommandData Data;
  nlohmann::json Metadata = nlohmann::json::object();
  int64_t SentAt = 0;
  int64_t RetryAttempts = 0;
};

// Missing keys decode to empty values and unknown keys are ignored; a known
// key holding a value of the wrong type is an error.
[[nodiscard]] Result<CommandData> DecodeCommandData(const nlohmann::json& j);
[[nodiscard]] Result<CommandMessage> DecodeCommandMessage(const nlohmann::json& j);
// Parses text first; the error is the decoder's.
[[nodiscard]] Result<CommandMessage> ParseCommandMessage(std::string_view text);

// "sentByApi" and "shouldRespond" are left out when false.
[[nodiscard]] nlohmann::ordered_json EncodeCommandData(const CommandData& d);
[[nodiscard]] nlohmann::ordered_json EncodeCommandMessage(const CommandMessage& m);
// The reverse of Value::FromJson (module references become null).
[[nodiscard]] nlohmann::json ValueToJson(const Value& v);

}  // namespace vx
