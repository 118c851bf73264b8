#pragma once
// A bridge call as the framework hands it on, and the interface of a plug-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "framework/permissions.h"
#include "framework/responder.h"
#include "base/result.h"

namespace framework {

/// One call of the page after the invoke key and the permission check admitted it.
struct InvokeCall {
  std::string key;      // the full command key as the page sent it
  std::string command;  // for a plug-in key: the part after "|"; else equal to key
  Json args;            // the JSON argument value (null when a byte body was sent)
  std::optional<std::vector<std::uint8_t>> body;  // raw byte body
  Responder responder;
  std::vector<CommandGrant> grants;  // the grants that admitted the call, in list order
  AppHandle app;
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

/// A plug-in: named commands under "plugin:{name}|{command}".
class Plugin {
 public:
  virtual ~Plugin() = default;
  /// The name used in command keys.
  virtual std::string name() const = 0;
  /// Called once on the main thread while the application is built, with the plug-in's section of
  /// the configuration (null when there is none). An error fails the build.
  virtual base::Result<void> init(const AppHandle& app, const Json& config) { return {}; }
  /// Scripts added to every top-level page after the bridge script, in registration order.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  /// Called on the main thread for every admitted call of this plug-in. Returns false when the
  /// plug-in has no command of that name (the framework then answers "Command {name} not found").
  /// Work that can block goes to app.spawn(); the call is answered through its responder.
  virtual bool handle(InvokeCall& call) = 0;
};

}  // namespace framework
