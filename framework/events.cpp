#include "framework/events.h"

#include <webkit2/webkit2.h>

#include "framework/app_core.h"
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
  const std::string script = "window." + core_.event_function + "&&window." + core_.event_function + "(" +
                             Json(event).dump() + "," + body + ");";
  for (WindowEntry& w : core_.windows) {
    if (!target_label.empty() && w.label != target_label) continue;
    if (!w.view) continue;
    // A failed delivery (page navigating away, script error) never stops the sender.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace framework
