#pragma once
// The e-mail side's shared state: the cache connection, the run gate and the pending Microsoft
// sign-ins, each behind its own lock that is held for one short step and never nested.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/app_handle.h"
#include "framework/paths.h"
#include "base/result.h"
#include "src/email/cache.h"
#include "src/email/rules.h"
#include "src/email/secrets.h"

namespace email {

/// The answer of every step on a lock that an earlier holder left by failing.
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

/// A blocking lock around a value that stays poisoned once a holder ends by an exception.
template <class T>
class PoisonLock {
 public:
  /// Runs `step` with the value under the lock and answers its Result; on a poisoned lock answers
  /// kPoisoned without running it. An exception leaving `step` poisons the lock and goes on.
  template <class F>
  std::invoke_result_t<F, T&> with(F&& step) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) return R(base::err(kPoisoned));
    try {
      return std::forward<F>(step)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

/// The run gate of the accounts whose synchronisation is running.
using RunGate = rules::RunGate;

/// A Microsoft sign-in waiting for its commit.
struct PendingGraph {
  std::string address;
  EmailSecret secret;
};

/// Shared by every e-mail command; lives from start-up to exit.
class EmailState {
 public:
  /// Runs one cache step on the connection, opening `email.sqlite` in the application data
  /// folder on first use; the step's Result, or the opening's or the lock's error text.
  template <class F>
  std::invoke_result_t<F, cache::Connection&> with_db(const framework::AppHandle& app, F&& step) {
    return with_db_in([&app] { return app.resolve(framework::BaseDirectory::AppData); }, std::forward<F>(step));
  }

  /// As with_db, with the application data folder given by `data_folder` (asked only to open).
  template <class F>
  std::invoke_result_t<F, cache::Connection&> with_db_in(
      const std::function<base::Result<std::filesystem::path>()>& data_folder, F&& step) {
    using R = std::invoke_result_t<F, cache::Connection&>;
    return db_.with([&](std::optional<cache::Connection>& db) -> R {
      if (!db) {
        auto folder = data_folder();
        if (!folder.ok()) return R(base::err(folder.error()));
        auto opened = cache::open((*folder / "email.sqlite").string());
        if (!opened.ok()) return R(base::err(opened.error()));
        db.emplace(std::move(*opened));
      }
      return step(*db);
    });
  }

  /// Runs one step on the pending sign-ins under their lock.
  template <class F>
  std::invoke_result_t<F, std::map<std::string, PendingGraph>&> with_pending(F&& step) {
    return pending_.with(std::forward<F>(step));
  }

  /// The run gate (its own lock inside).
  RunGate& run_gate() { return run_gate_; }

 private:
  PoisonLock<std::optional<cache::Connection>> db_;
  RunGate run_gate_;
  PoisonLock<std::map<std::string, PendingGraph>> pending_;
};

}  // namespace email
