#pragma once
// The native side of the command bridge for one web view: the page script with the invoke key,
// the key check, the origin decision, the permission check and the routing of each call.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/plugin.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef void* gpointer;

namespace framework {

class AppCore;

/// Serves the calls of the pages of one web view; owns its signal connections.
class Bridge {
 public:
  Bridge(AppCore& core, std::shared_ptr<AppCore> keep, WebKitWebView* view, std::string label,
         const std::vector<std::string>& extra_scripts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// The bridge script with this process's key and event function filled in.
  static std::string page_script(std::string_view key, std::string_view event_function);
  /// Handles one message from the page (main thread). Returns whether it was taken.
  bool on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  /// Handles one request of the byte channel (main thread): a call with a raw byte body, or the
  /// collection of a byte answer.
  void on_channel_request(WebKitURISchemeRequest* request);
  /// Goes on with a channel call once its whole body has arrived.
  void on_channel_call(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body);
  /// The URI of the page that is committed in the web view now.
  const std::string& committed_uri() const { return committed_uri_; }

 private:
  static void on_load_changed(WebKitWebView* view, int event, gpointer self);
  static void on_uri_changed(WebKitWebView* view, gpointer pspec, gpointer self);
  void route(InvokeCall call);
  /// Records the page address now committed and its origin class.
  void commit(std::string uri);

  AppCore& core_;
  std::shared_ptr<AppCore> keep_;
  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  std::string label_;
  std::string committed_uri_;
  CallOrigin committed_origin_;  // decided once per committed address
  bool provisional_ = false;
  unsigned long message_handler_ = 0;
  unsigned long load_handler_ = 0;
  unsigned long uri_handler_ = 0;
  static constexpr std::size_t kMaxDropped = 256;
  std::deque<WebKitScriptMessageReply*> dropped_;
  std::deque<WebKitURISchemeRequest*> dropped_requests_;
  // Byte answers of message calls, waiting for the page to collect them by their random id.
  static constexpr std::size_t kMaxParked = 32;
  std::map<std::string, std::vector<std::uint8_t>> parked_;
  std::deque<std::string> parked_order_;

 public:
  /// Keeps a byte answer for the page to collect; returns its id.
  std::string park(std::vector<std::uint8_t> bytes);
};

/// A fresh random key or name (hex), from the operating system's random source.
std::string random_token(std::size_t bytes);
/// Compares two texts in time independent of where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace framework
