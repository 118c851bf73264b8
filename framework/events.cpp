#include "framework/events.h"

#include <webkit2/webkit2.h>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/main_thread.h"

namespace framework {

std::uint64_t EventHub::listen() { return next_id_++; }

bool EventHub::valid_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventHub::emit(std::string_view target_label, std::string_view event, Json payload) {
  if (core_.headless) {
    if (core_.headless_event_sink) core_.headless_event_sink(event, payload);
    return;
  }
  run_on_main([this, label = std::string(target_label), name = std::string(event), p = std::move(payload)]() mutable {
    deliver_on_main(std::move(label), std::move(name), std::move(p));
  });
}

void EventHub::deliver_on_main(std::string target_label, std::string event, Json payload) {
  // A payload that cannot be written as JSON (invalid UTF-8) is replaced rather than lost silently.
  std::string body;
  try {
    body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    body = "null";
  }
  for (WindowEntry& w : core_.windows) {
    if (!target_label.empty() && w.label != target_label) continue;
    // A page without the bridge, or one navigating away, drops the event; the sender goes on.
    if (w.view) send_event(w.view, event, body);
  }
}

}  // namespace framework
