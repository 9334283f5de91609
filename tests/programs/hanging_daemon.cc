// The daemon with one more shutdown step that never returns: shows that the
// shutdown still ends the process within its bound.

#include <thread>

#include "app_linux/daemon.h"
#include "pkg/util/logging.h"

int main(int argc, char** argv) {
  vx::logging::Init(argv[0]);
  vx::app::Lifecycle::Options options;
  options.extra_shutdown_steps.push_back([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
  return vx::app::Main(vx::app::kVersion, std::vector<std::string>(argv + 1, argv + argc), {}, options);
}
