#pragma once

#include <thread>

namespace vx {

// Ends `t`: joins it, or detaches it when called from `t` itself (a thread
// tearing down the object that owns it), which would otherwise deadlock.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace vx
