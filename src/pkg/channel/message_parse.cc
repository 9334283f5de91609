#include "pkg/channel/message_parse.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vx {
namespace {

// Far beyond any real command, far below what the stack allows.
constexpr int kMaxMessageDepth = 512;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string WithCommandSuffix(std::string name) {
  if (!EndsWith(name, "Command")) name += "Command";
  return name;
}

std::string TrimBackslashes(std::string_view s) {
  const size_t first = s.find_first_not_of('\\');
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of('\\') - first + 1));
}

}  // namespace

Result<CommandMessage> parseMessage(std::string_view payload, std::string_view findModuleName, int64_t now) {
  // Argument lists are converted and freed recursively: a payload nested
  // thousands of levels deep would overflow the loop thread's stack.
  struct TooDeep {};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload, [](int depth, nlohmann::json::parse_event_t, const nlohmann::json&) {
      if (depth > kMaxMessageDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  } catch (const TooDeep&) {
    return Fail("json: nested deeper than {} levels", kMaxMessageDepth);
  }
  auto envelope = DecodeCommandMessage(j);
  if (!envelope) return std::unexpected(envelope.error());
  if (!envelope->Data.ModuleName.empty()) return envelope;

  auto data = DecodeCommandData(j);
  if (!data) return std::unexpected(data.error());

  // On a shared channel ("System") a command for this module names the module
  // as the first element of its first argument.
  if (!findModuleName.empty() && !data->Args.empty()) {
    const auto* inner = data->Args.front().As<ValueList>();
    if (inner != nullptr && !inner->empty()) {
      const auto* name = inner->front().As<std::string>();
      if (name != nullptr && *name == findModuleName) {
        data->ModuleName = std::string(findModuleName);
        data->Args.clear();
      }
    }
  }
  // Backslashes first, so "StatusCommand\" does not become "StatusCommand\Command".
  data->ClassName = WithCommandSuffix(TrimBackslashes(data->ClassName));

  CommandMessage m;
  m.Data = std::move(*data);
  m.Metadata = nlohmann::json::object();
  m.SentAt = now;
  m.RetryAttempts = 0;
  return m;
}

Result<CommandData> CommandToRun(const CommandData& data) {
  if (data.ClassName != "ModuleCommandDispatcherCommand") return data;
  const std::string* module = !data.Args.empty() ? data.Args[0].As<std::string>() : nullptr;
  const std::string* command = data.Args.size() > 1 ? data.Args[1].As<std::string>() : nullptr;
  const ValueList* args = data.Args.size() > 2 ? data.Args[2].As<ValueList>() : nullptr;
  if (module == nullptr || command == nullptr || args == nullptr) {
    return Fail(
        "invalid arguments for ModuleCommandDispatcherCommand: expected module name, command name and argument list");
  }
  CommandData target;
  target.Id = data.Id;
  target.ModuleName = *module;
  target.ClassName = WithCommandSuffix(*command);
  target.Args = *args;
  return target;
}

}  // namespace vx
