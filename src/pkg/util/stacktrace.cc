/*
 * Turns return addresses into text with glibc's backtrace calls, then rewrites the mangled name
 * inside each symbol line through Demangle, leaving the rest of the line as it was.
 */
#include "pkg/util/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace vx {

std::string Demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

std::string CurrentStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  if (!symbols) return "(stack trace unavailable)\n";

  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::string_view line = symbols.get()[i];
    // glibc's form: "module(mangled+0x1f) [0xaddr]".
    const size_t open = line.find('(');
    // Searching from the parenthesis skips a plus in the module path, as in "libstdc++.so.6(".
    const size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
    out += "#" + std::to_string(i - 1) + " ";
    // "module(+0x1f)" has no name between the two marks and is copied whole.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string name(line.substr(open + 1, plus - open - 1));
      out.append(line.substr(0, open + 1));
      out += Demangle(name.c_str());
      out.append(line.substr(plus));
    } else {
      out.append(line);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace vx
