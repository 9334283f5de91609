// Feeds arbitrary payloads to the command channel's message parser, with and
// without a module name to re-target. A payload that does not decode must come
// back as an error; crashes, sanitizer reports and timeouts are findings. A
// message with a module name must survive encoding and parsing unchanged, and
// a completed short form always names a command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/channel/command_message.h"
#include "pkg/channel/message_parse.h"

namespace {

bool EndsWithCommand(const std::string& s) {
  constexpr std::string_view kSuffix = "Command";
  return s.size() >= kSuffix.size() && std::string_view(s).substr(s.size() - kSuffix.size()) == kSuffix;
}

void Check(std::string_view payload, std::string_view find) {
  auto m = vx::parseMessage(payload, find, 1714560000);
  if (!m) return;
  const auto encoded = vx::EncodeCommandMessage(*m);
  // Only an envelope (which names its module) may keep a class name without the ending.
  if (!EndsWithCommand(m->Data.ClassName)) {
    if (m->Data.ModuleName.empty() || !nlohmann::json::parse(payload).contains("commandData")) std::abort();
  }
  if (m->Data.ModuleName.empty()) return;
  auto again = vx::parseMessage(encoded.dump(), find, 1);
  if (!again || vx::EncodeCommandMessage(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  Check(data, "");
  Check(data, "ProcessAnalysis");
  return 0;
}
