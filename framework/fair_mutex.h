#pragma once
// A first-come, first-served lock: waiters get it in the order in which they asked.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace framework {

/// FIFO mutual exclusion (ticket lock); meets the Lockable requirements, so std::unique_lock works.
class FairMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(m_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      ++serving_;
    }
    cv_.notify_all();
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(m_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace framework
