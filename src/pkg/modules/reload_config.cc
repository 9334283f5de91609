#include "pkg/common/files.h"
#include "pkg/modules/module.h"
#include "pkg/util/config_filter.h"

namespace vx {

Status ModuleWorkerState::ReloadConfig(const std::string& path) {
  auto content = GetContent(path);
  if (!content) return Fail(content.error());
  auto parsed = ParseJsonObject(*content);
  if (!parsed) return Fail(parsed.error());
  // Entries marked with "!" by the service are not meant for this agent.
  config_.LoadMap(DropBangEntries(*parsed));
  return Ok();
}

}  // namespace vx
