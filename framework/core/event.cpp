#include "framework/core/event.h"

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
  return {};
}

class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  bool handle(InvokeCall& call) override {
    const Json& a = call.args;
    auto event = [&]() -> std::optional<std::string> {
      if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) return std::nullopt;
      std::string e = a["event"].get<std::string>();
      if (!EventHub::valid_name(e)) return std::nullopt;
      return e;
    };
    if (call.command == "listen") {
      auto e = event();
      if (!e) return call.responder.reject(kBadEvent), true;
      call.responder.resolve(call.app.events().listen());
      return true;
    }
    if (call.command == "unlisten") {
      auto e = event();
      if (!e) return call.responder.reject(kBadEvent), true;
      if (!a.contains("eventId") || !a["eventId"].is_number_unsigned()) {
        call.responder.reject("invalid args `eventId` for command `unlisten`: expected an event id");
        return true;
      }
      // The page script has already dropped its handler; nothing native holds it.
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "emit" || call.command == "emit_to") {
      auto e = event();
      if (!e) return call.responder.reject(kBadEvent), true;
      const Json payload = a.contains("payload") ? a["payload"] : Json();
      std::string label;
      if (call.command == "emit_to") {
        if (!a.contains("target")) {
          call.responder.reject("invalid args `target` for command `emit_to`: command emit_to missing required key target");
          return true;
        }
        label = target_label(a["target"]);
      }
      call.app.events().emit(label, *e, payload);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace framework::core
