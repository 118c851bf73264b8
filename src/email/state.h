#pragma once
// The e-mail side's shared state: three independent locks, each held for one short step.

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace email {

/// A parked Microsoft sign-in waiting for its commit.
struct PendingGraph {
  std::string address;
  std::string secret_json;
};

/// The accounts whose synchronisation is running.
class RunGate {
 public:
  /// False when the id is already running; else records it.
  bool try_start(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    return ids_.insert(id).second;
  }
  void finish(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    ids_.erase(id);
  }

 private:
  std::mutex m_;
  std::set<std::string> ids_;
};

/// Shared by every e-mail command.
class EmailState {
 public:
  RunGate run_gate;
  std::mutex pending_lock;
  std::map<std::string, PendingGraph> pending;
};

}  // namespace email
