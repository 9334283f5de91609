#pragma once
// The audit record stream into the pipeline: the dispatcher's socket, its
// queue and the record assembler behind it (one AuditDSocket, which owns its
// AuditDMessageHandler). A stopped feed lets its socket go; the next start
// or activation makes a fresh one.

#include <memory>

#include "internal/modules/processanalysis/audit/audit_handler.h"
#include "internal/modules/processanalysis/audit/audit_socket.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class AuditFeed {
 public:
  // A socket is made at once: inactive, not connected.
  AuditFeed(AuditDSocket::Options socket, AuditDMessageHandler::Options handler);
  AuditFeed(const AuditFeed&) = delete;
  AuditFeed& operator=(const AuditFeed&) = delete;
  // Closes the socket (its reader is joined).
  ~AuditFeed();

  // Connects (making a socket when there is none); the reader connects again
  // whenever the stream ends. Not activated.
  void Connect();
  // Activates the socket; without one, a new one is made and connected.
  void Enable();
  void Disable();
  // True when a socket exists and is active.
  [[nodiscard]] bool GetStatus() const;
  // May be empty.
  [[nodiscard]] std::shared_ptr<AuditDSocket> GetSocket() const;
  // Deactivates and closes the socket and answers it (empty without one); it
  // stays the feed's until Release.
  std::shared_ptr<AuditDSocket> Close();
  // Lets `socket` go when it is still the feed's.
  void Release(const std::shared_ptr<AuditDSocket>& socket);

 private:
  [[nodiscard]] std::shared_ptr<AuditDSocket> NewSocket() const;

  const AuditDSocket::Options socketOptions_;
  // Carries the pipeline (AuditAnalyzeFn) into every socket made.
  const AuditDMessageHandler::Options handlerOptions_;
  // Replaced by Enable, Connect and Release while others read it: published whole.
  mutable Mutex mu_;
  std::shared_ptr<AuditDSocket> socket_ GUARDED_BY(mu_);
};

}  // namespace vx::processanalysis
