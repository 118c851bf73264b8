#pragma once
// Events between native code and the pages: listener ids for the page, delivery to the pages.
// The page script keeps its own handlers by event and id and drops what nobody listens to.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace framework {

class AppCore;

/// Hands out listener ids and delivers events to the windows' pages (main thread for delivery).
class EventHub {
 public:
  explicit EventHub(AppCore& core) : core_(core) {}
  /// A fresh id for a listener the page registers.
  std::uint64_t listen();
  /// Delivers to every page (label empty) or the pages of one window; from any thread.
  void emit(std::string_view target_label, std::string_view event, Json payload);
  /// Whether an event name is well formed (letters, digits, '-', '/', ':' and '_').
  static bool valid_name(std::string_view event);

 private:
  void deliver_on_main(std::string target_label, std::string event, Json payload);
  AppCore& core_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace framework
