#pragma once
// Events between native code and the pages: page listeners by id, delivery to the pages.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace framework {

class AppCore;

/// Tracks the page's listeners and delivers events to the windows' pages (main thread for delivery).
class EventHub {
 public:
  explicit EventHub(AppCore& core) : core_(core) {}
  /// Registers a listener of the page for `event`; returns its id.
  std::uint64_t listen(std::string_view event, std::string_view target_label);
  /// Removes a listener; unknown ids are ignored.
  void unlisten(std::string_view event, std::uint64_t id);
  /// Delivers to every page (label empty) or the pages of one window; from any thread.
  void emit(std::string_view target_label, std::string_view event, Json payload);
  /// Whether an event name is well formed (letters, digits, '-', '/', ':' and '_').
  static bool valid_name(std::string_view event);

 private:
  void deliver_on_main(std::string target_label, std::string event, Json payload);
  AppCore& core_;
  std::mutex lock_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::string> listeners_;  // id -> event
};

}  // namespace framework
