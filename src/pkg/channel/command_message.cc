/*
 * Converts commands between JSON and the structs that carry them. ParseCommandMessage parses text
 * and passes it to DecodeCommandMessage, which decodes the nested command through
 * DecodeCommandData. Both read plain members with Field, which throws on a wrong type, and turn
 * the throw into an error result. Encoding mirrors this, with ValueToJson walking the arguments.
 */
#include "pkg/channel/command_message.h"

#include <stdexcept>
#include <type_traits>
#include <variant>

namespace vx {
namespace {

template <class T>
void Field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // Absent and null are treated alike: out keeps the default it came with.
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string("json: cannot unmarshal into field ") + key);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(std::string("json: cannot unmarshal into field ") + key);
  } else {
    // Whole numbers only: 3 is accepted, but 3.0 parses as a float and is refused, since get_to
    // would silently cut off a fraction.
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      throw std::invalid_argument(std::string("json: cannot unmarshal into field ") + key);
    }
  }
  it->get_to(out);
}

}  // namespace

Result<CommandData> DecodeCommandData(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal {} into command data", j.type_name());
  CommandData d;
  try {
    Field(j, "id", d.Id);
    Field(j, "moduleName", d.ModuleName);
    Field(j, "className", d.ClassName);
    Field(j, "methodName", d.MethodName);
    if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: cannot unmarshal into field args");
      for (const auto& a : *it) d.Args.push_back(Value::FromJson(a));
    }
    Field(j, "sentByApi", d.SentByApi);
    Field(j, "shouldRespond", d.ShouldRespond);
    Field(j, "retryAttempts", d.RetryAttempts);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  return d;
}

Result<CommandMessage> DecodeCommandMessage(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal {} into command message", j.type_name());
  CommandMessage m;
  try {
    // Without commandData the message still decodes, with an empty ModuleName; parseMessage relies
    // on that to recognize the short form.
    if (auto it = j.find("commandData"); it != j.end() && !it->is_null()) {
      auto d = DecodeCommandData(*it);
      if (!d) return std::unexpected(d.error());
      m.Data = std::move(*d);
    }
    if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("json: cannot unmarshal into field metadata");
      m.Metadata = *it;
    }
    Field(j, "sentAt", m.SentAt);
    Field(j, "retryAttempts", m.RetryAttempts);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  return m;
}

Result<CommandMessage> ParseCommandMessage(std::string_view text) {
  // The false turns parser exceptions off; bad text gives a discarded value instead, which has to
  // be tested before use.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return DecodeCommandMessage(j);
}

nlohmann::json ValueToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        // Only the list and map branches recurse, so stack use grows with the nesting depth of the
        // value.
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, ModuleRef>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          nlohmann::json a = nlohmann::json::array();
          for (auto& e : x) a.push_back(ValueToJson(e));
          return a;
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          nlohmann::json o = nlohmann::json::object();
          for (auto& [k, e] : x) o[k] = ValueToJson(e);
          return o;
        } else {
          return x;
        }
      },
      v.v);
}

nlohmann::ordered_json EncodeCommandData(const CommandData& d) {
  // Ordered JSON keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json j;
  j["id"] = d.Id;
  j["moduleName"] = d.ModuleName;
  j["className"] = d.ClassName;
  j["methodName"] = d.MethodName;
  nlohmann::json args = nlohmann::json::array();
  for (auto& a : d.Args) args.push_back(ValueToJson(a));
  // args was made an array up front, so a command without arguments writes [] and not null.
  j["args"] = args;
  // Leaving out a false flag loses nothing, because decoding keeps the false default for an absent
  // key.
  if (d.SentByApi) j["sentByApi"] = true;
  if (d.ShouldRespond) j["shouldRespond"] = true;
  j["retryAttempts"] = d.RetryAttempts;
  return j;
}

nlohmann::ordered_json EncodeCommandMessage(const CommandMessage& m) {
  nlohmann::ordered_json j;
  j["commandData"] = EncodeCommandData(m.Data);
  j["metadata"] = m.Metadata;
  j["sentAt"] = m.SentAt;
  // The message's own count, separate from the one inside commandData.
  j["retryAttempts"] = m.RetryAttempts;
  return j;
}

}  // namespace vx
