/*
 * Implements a module's command queue, first in and first out, with each operation taking the lock
 * on its own.
 */
#include <utility>

#include "pkg/modules/module.h"

namespace vx {

void ModuleWorkerState::PushCommand(ModuleCommand c) {
  MutexLock lock(queue_mu_);
  command_queue_.push_back(std::move(c));
}

std::optional<ModuleCommand> ModuleWorkerState::PopCommand() {
  MutexLock lock(queue_mu_);
  if (command_queue_.empty()) return std::nullopt;
  ModuleCommand c = std::move(command_queue_.front());
  command_queue_.pop_front();
  return c;
}

// Only a snapshot; the queue may change once the lock is released.
size_t ModuleWorkerState::QueueLength() const {
  MutexLock lock(queue_mu_);
  return command_queue_.size();
}

}  // namespace vx
