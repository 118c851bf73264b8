#pragma once
// The portal side's shared state: one conversation behind a first-come, first-served lock.

#include <mutex>
#include <utility>

#include "framework/fair_mutex.h"
#include "src/zavuzu/client.h"

namespace zavuzu {

/// Held for a whole portal conversation; waiters are served in the order in which they asked.
class ZavuzuState {
 public:
  explicit ZavuzuState(ZavuzuClient client) : client_(std::move(client)) {}

  /// Exclusive access to the client for the life of the returned guard.
  class Guard {
   public:
    explicit Guard(ZavuzuState& s) : lock_(s.mutex_), client_(s.client_) {}
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)), client_(other.client_) {}
    /// The conversation ends: its kept connections close before the next one begins.
    ~Guard() {
      if (lock_.owns_lock()) client_.end_conversation();
    }
    ZavuzuClient& client() { return client_; }
    ZavuzuClient* operator->() { return &client_; }

   private:
    std::unique_lock<framework::FairMutex> lock_;
    ZavuzuClient& client_;
  };
  Guard lock() { return Guard(*this); }

 private:
  framework::FairMutex mutex_;
  ZavuzuClient client_;
};

}  // namespace zavuzu
