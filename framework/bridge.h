#pragma once
// The shell's side of the command bridge for one web view: takes the calls the web process
// extension sends with the calling frame's identity, decides their origin from that frame's
// address, checks their permission, routes them and sends each its one answer.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/plugin.h"

typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _JSCValue JSCValue;
typedef void* gpointer;

namespace framework {

class AppCore;

/// Serves the calls of the pages of one web view; owns its signal connections.
class Bridge {
 public:
  Bridge(AppCore& core, std::shared_ptr<AppCore> keep, WebKitWebView* view, std::string label,
         const std::vector<std::string>& page_scripts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// Handles one message of the web process (main thread). Returns whether it was a bridge call.
  bool on_message(WebKitUserMessage* message);

 private:
  void route(InvokeCall call);

  AppCore& core_;
  std::shared_ptr<AppCore> keep_;
  WebKitWebView* view_;
  std::string label_;
  unsigned long message_handler_ = 0;
  // The origin of the last calling address: a page's calls come from one address in a row.
  std::string last_frame_uri_;
  CallOrigin last_origin_;
  static constexpr std::size_t kMaxDropped = 256;
  std::deque<WebKitUserMessage*> dropped_;
};

/// Sends an event to the page of a web view (main thread).
void send_event(WebKitWebView* view, std::string_view event, const std::string& payload_json);

}  // namespace framework
