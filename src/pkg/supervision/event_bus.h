#pragma once
// A tiny in-process event bus: handlers subscribe to a topic name and are
// called, on the publisher's thread, whenever that topic is published.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/thread_annotations.h"

namespace vx {

class EventBus {
 public:
  using Handler = std::function<void()>;
  using SubscriptionId = uint64_t;

  SubscriptionId Subscribe(const std::string& topic, Handler handler) {
    MutexLock lock(mu_);
    const SubscriptionId id = ++last_id_;
    handlers_[topic].emplace_back(id, std::move(handler));
    return id;
  }

  // False when no such subscription exists.
  bool Unsubscribe(const std::string& topic, SubscriptionId id) {
    MutexLock lock(mu_);
    auto it = handlers_.find(topic);
    if (it == handlers_.end()) return false;
    auto& list = it->second;
    for (auto h = list.begin(); h != list.end(); ++h) {
      if (h->first == id) {
        list.erase(h);
        if (list.empty()) handlers_.erase(it);
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] bool HasCallback(const std::string& topic) const {
    MutexLock lock(mu_);
    return handlers_.contains(topic);
  }

  // Calls the topic's handlers in subscription order. They run without the
  // bus's lock, so a handler may subscribe or publish itself.
  void Publish(const std::string& topic) const {
    std::vector<Handler> calls;
    {
      MutexLock lock(mu_);
      auto it = handlers_.find(topic);
      if (it == handlers_.end()) return;
      for (const auto& [id, h] : it->second) calls.push_back(h);
    }
    for (const auto& h : calls) h();
  }

 private:
  mutable Mutex mu_;
  SubscriptionId last_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::vector<std::pair<SubscriptionId, Handler>>> handlers_ GUARDED_BY(mu_);
};

}  // namespace vx
