#pragma once
// The clocks objects take by injection, so tests can move time.

#include <chrono>
#include <functional>

namespace vx {

// Wall-clock time: what logs, incidents and audit events carry.
using SystemClock = std::function<std::chrono::system_clock::time_point()>;
// Monotonic time: what intervals, ages and timeouts are measured with.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SystemClock RealSystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}
inline SteadyClock RealSteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace vx
