/*
 * Answers the page's listen, unlisten, emit and emit_to commands through the application's event
 * hub. All four read and check the event name first, so a bad name is refused before other
 * arguments are looked at. The plug-in keeps no state: listener ids come from the hub, and
 * emitting hands it a label, a name and a payload.
 */
#include "framework/core/event.h"

#include "framework/arguments.h"
#include "framework/events.h"

namespace framework::core {
namespace {

const char* kBadEvent =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

/// The label a target argument names: a text, or {kind, label}; empty for "every window".
std::string target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto it = target.find("label");
    if (it != target.end() && it->is_string()) return it->get<std::string>();
  }
  // Any other shape, such as a number or an object without a text label, counts as no label.
  return {};
}

class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    if (c != "listen" && c != "unlisten" && c != "emit" && c != "emit_to") return false;
    const Arguments args(call);
    auto e = args.text("event");
    if (!e) return call.responder.reject(e.error()), true;
    if (!EventHub::valid_name(*e)) return call.responder.reject(kBadEvent), true;
    if (c == "listen") {
      call.responder.resolve(call.app.events().listen());
      return true;
    }
    if (c == "unlisten") {
      auto id = args.required("eventId");
      if (!id) return call.responder.reject(id.error()), true;
      // Only the type is checked, so an id that was never handed out succeeds as well.
      if (!(*id)->is_number_unsigned()) return call.responder.reject(args.error("eventId", "expected an event id")), true;
      // The page script has already dropped its handler; nothing native holds it.
      call.responder.resolve(nullptr);
      return true;
    }
    // emit, emit_to: the payload may be any value.
    auto payload = args.optional("payload");
    if (!payload) return call.responder.reject(payload.error()), true;
    std::string label;
    if (c == "emit_to") {
      auto target = args.required("target");
      if (!target) return call.responder.reject(target.error()), true;
      label = target_label(**target);
    }
    // A plain emit leaves the label empty, and a missing payload is sent as JSON null.
    call.app.events().emit(label, *e, *payload ? **payload : Json());
    call.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace framework::core
