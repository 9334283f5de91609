// Program entry of vantrixo-process-analysis.

#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "app_linux/daemon.h"
#include "pkg/util/logging.h"

int main(int argc, char** argv) {
  // One malloc arena: the threads mostly sleep, so they never contend for it, and
  // each extra arena keeps up to a megabyte of freed pages for good.
  ::mallopt(M_ARENA_MAX, 1);
  vx::logging::Init(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vx::app::Main(vx::app::kVersion, args);
  vx::logging::Flush();
  return status;
}
