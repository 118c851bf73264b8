/*
 * Runs queued tasks on detached threads, started in order of arrival. spawn() and the workers
 * share the queue and two counters under one mutex, which is released while a task runs.
 */
#include "framework/task_runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/warning.h"

namespace framework {
namespace {

/// Worker pool: `base_` threads live for the process; extra threads are added while every worker
/// is busy and leave after a while without work.
class TaskPool {
 public:
  TaskPool() {
    // The standard lets this return 0 when the count is unknown.
    unsigned n = std::thread::hardware_concurrency();
    base_ = n == 0 ? 4 : n;
  }

  void spawn(std::function<void()> task) {
    std::unique_lock<std::mutex> guard(m_);
    queue_.push_back(std::move(task));
    // Earlier queued tasks already claim idle workers. With two idle and one task waiting, the new
    // one has a worker (2 > 1); with one idle it gets a new thread.
    if (idle_ > queue_.size() - 1) {
      cv_.notify_one();
      return;
    }
    const bool permanent = threads_ < base_;
    ++threads_;
    guard.unlock();
    std::thread([this, permanent] { work(permanent); }).detach();
  }

 private:
  void work(bool permanent) {
    std::unique_lock<std::mutex> guard(m_);
    for (;;) {
      ++idle_;
      bool got = permanent ? (cv_.wait(guard, [&] { return !queue_.empty(); }), true)
                           : cv_.wait_for(guard, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        // Still under the lock, so spawn() cannot count on a worker that is leaving.
        --threads_;
        return;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      // An exception leaving a thread's function would terminate the process.
      try {
        task();
      } catch (const std::exception& e) {
        base::warn(std::string("a task ended with an exception: ") + e.what());
      } catch (...) {
        base::warn("a task ended with an exception");
      }
      guard.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t base_ = 4;
};

TaskPool& pool() {
  static TaskPool* p = new TaskPool();  // lives for the process; never torn down
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) { pool().spawn(std::move(task)); }

}  // namespace framework
