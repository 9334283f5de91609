/*
 * Keeps one current AuditDSocket and copies its shared_ptr out under mu_, so a caller's socket
 * stays alive while another thread lets it go.
 */
#include "internal/modules/processanalysis/audit/audit_feed.h"

#include <utility>

namespace vx::processanalysis {

AuditFeed::AuditFeed(AuditDSocket::Options socket, AuditDMessageHandler::Options handler)
    : socketOptions_(std::move(socket)), handlerOptions_(std::move(handler)), socket_(NewSocket()) {}

AuditFeed::~AuditFeed() {
  std::shared_ptr<AuditDSocket> s;
  {
    MutexLock lock(mu_);
    s = std::move(socket_);
  }
  if (s) s->Close();
}

std::shared_ptr<AuditDSocket> AuditFeed::NewSocket() const {
  return std::make_shared<AuditDSocket>(socketOptions_, handlerOptions_);
}

std::shared_ptr<AuditDSocket> AuditFeed::GetSocket() const {
  MutexLock lock(mu_);
  return socket_;
}

void AuditFeed::Connect() {
  std::shared_ptr<AuditDSocket> s;
  {
    MutexLock lock(mu_);
    if (!socket_) socket_ = NewSocket();
    s = socket_;
  }
  s->StartReader();
}

// Holds mu_ to the end, so Release cannot drop the socket between its making and its activation.
void AuditFeed::Enable() {
  MutexLock lock(mu_);
  if (!socket_) {
    socket_ = NewSocket();
    socket_->StartReader();
  }
  socket_->Enable();
}

void AuditFeed::Disable() {
  if (auto s = GetSocket()) s->Disable();
}

bool AuditFeed::GetStatus() const {
  auto s = GetSocket();
  return s && s->GetStatus();
}

// Works on a copy, so mu_ is free while the socket closes.
std::shared_ptr<AuditDSocket> AuditFeed::Close() {
  auto s = GetSocket();
  if (!s) return nullptr;
  s->Disable();
  s->Close();
  return s;
}

void AuditFeed::Release(const std::shared_ptr<AuditDSocket>& socket) {
  MutexLock lock(mu_);
  // The comparison keeps a late Release of an old socket from dropping a fresh one.
  if (socket_ == socket) socket_.reset();
}

}  // namespace vx::processanalysis
