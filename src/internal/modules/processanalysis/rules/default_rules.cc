#include "internal/modules/processanalysis/rules/default_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/modules/processanalysis/scan/interpreter_registry.h"
#include "pkg/util/write_all.h"

namespace vx::processanalysis {
namespace {

// Each interpreter family brings its rules (the registry's), in the
// registry's order; the first rule that decides wins. The rules decide
// whether an interpreter process is analysed and under which name; what its
// command line runs is read from its exact arguments by the interpreter's
// own option table, so the rules take no path from a title but a LiteSpeed
// worker's. The title they read shows a line feed as a blank and other
// control bytes as "?", so no argument can cut it short.
std::string BuildDefaultRules() {
  std::string out = "{\n  \"rules\": [\n";
  bool first = true;
  for (const auto& family : InterpreterFamilies()) {
    if (family.defaultRules.empty()) continue;
    if (!first) out += ",\n";
    first = false;
    out += family.defaultRules;
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace

std::string_view DefaultRulesJson() {
  static const std::string rules = BuildDefaultRules();
  return rules;
}

Status WriteDefaultRulesIfMissing(const std::string& rulesPath) {
  const int fd = ::open(rulesPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail("creating {}: {}", rulesPath, ErrnoText(errno));
  }
  if (!WriteAll(fd, DefaultRulesJson())) {
    const int err = errno;
    ::close(fd);
    ::unlink(rulesPath.c_str());
    return Fail("writing {}: {}", rulesPath, ErrnoText(err));
  }
  if (::close(fd) != 0) return Fail("writing {}: {}", rulesPath, ErrnoText(errno));
  return Ok();
}

}  // namespace vx::processanalysis
