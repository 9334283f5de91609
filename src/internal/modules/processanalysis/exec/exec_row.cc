/*
 * Derives from a reported start the arguments to analyse, the row they yield and a hash that
 * identifies the start.
 */
#include "internal/modules/processanalysis/exec/exec_row.h"

#include <string_view>

#include "internal/modules/processanalysis/audit/audit_parse.h"

namespace vx::processanalysis {

// Returns a reference to one of the two inputs, so both must outlive its use.
const std::vector<std::string>& StartArguments(const ExecEvent& event, const std::vector<std::string>& now) {
  if (event.argvComplete || now.size() < event.argv.size()) return event.argv;
  for (size_t i = 0; i < event.argv.size(); ++i) {
    // The last argument the source read may be cut in the middle.
    const bool last = i + 1 == event.argv.size();
    // If the source read "python", "-c", "impo" and /proc now shows "python", "-c", "import os",
    // the longer list is taken. A difference in an earlier argument keeps the event's own.
    if (last ? !now[i].starts_with(event.argv[i]) : now[i] != event.argv[i]) return event.argv;
  }
  return now;
}

std::optional<ProcessDataRow> ExecRow(const ExecEvent& event, Interpreter interpreter,
                                      const std::vector<std::string>& argv) {
  return StartRow(event.id.pid, Interpret(interpreter, argv), event.cwd);
}

namespace {

// FNV-1a, 64 bits.
class Fnv {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      h_ ^= static_cast<unsigned char>(c);
      h_ *= 1099511628211ull;
    }
  }
  void Add(uint64_t v) { Add(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); }
  [[nodiscard]] uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 14695981039346656037ull;
};

}  // namespace

uint64_t ExecStartKey(const ExecEvent& e) {
  Fnv h;
  h.Add(static_cast<uint64_t>(e.id.pid));
  h.Add(e.id.startTicks);
  h.Add(static_cast<uint64_t>(e.uid));
  h.Add(static_cast<uint64_t>(e.euid));
  h.Add(static_cast<uint64_t>(e.exeIno));
  for (const auto& a : e.argv) {
    // The length goes in before the bytes; without it the arguments "ab", "c" and "a", "bc" would
    // feed the hash the same input.
    h.Add(static_cast<uint64_t>(a.size()));
    h.Add(a);
  }
  return h.value();
}

}  // namespace vx::processanalysis
