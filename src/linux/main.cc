// Program entry of vantrixo-process-analysis.

#include <iostream>
#include <string>
#include <vector>

#include "app_linux/daemon.h"
#include "pkg/util/logging.h"

int main(int argc, char** argv) {
  vx::logging::Init(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vx::app::Main(vx::app::kVersion, args);
  vx::logging::Flush();
  return status;
}
