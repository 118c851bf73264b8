/*
 * Turns messages from a web view's page into command calls and sends their answers back.
 * on_message() checks a message's shape and frame, attaches a responder, works out the calling
 * origin and decodes the body; route() then checks the permission and passes the call to a plug-in
 * or to the application's handler. Answers come back through the responder, which hands them to
 * on_main() to be packed by reply_message(). Messages refused before they have a responder are
 * kept in dropped_, while later failures are answered with an error text.
 */
#include "framework/bridge.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "base/warning.h"
#include "framework/app_core.h"
#include "framework/bridge_protocol.h"
#include "framework/json_depth.h"
#include "framework/main_thread.h"
#include "framework/memory_file.h"
#include "framework/origin.h"

namespace framework {
namespace {

namespace proto = bridge_protocol;

using proto::byte_variant;
using proto::variant_bytes;

/// The tagged text of a value or error answer: "v" + JSON, or "e" + the error text.
std::string answer_text(const Reply& r) {
  if (r.kind == Reply::Kind::Error) return "e" + r.error;
  std::string text = "v";
  try {
    // The replace handler puts replacement characters where invalid UTF-8 would make dump() throw.
    // Should it throw all the same, nothing has been appended yet and the answer is "vnull".
    text += r.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    text += "null";
  }
  return text;
}

WebKitUserMessage* text_message(const std::string& text) {
  return webkit_user_message_new(proto::kAnswer, g_variant_new("(@ay)", byte_variant(text.data(), text.size())));
}

/// The reply message of an answer. Byte answers above the inline size go in a sealed memory file,
/// so the shell holds no answer once it is sent.
WebKitUserMessage* reply_message(const Reply& r) {
  if (r.kind != Reply::Kind::Bytes) return text_message(answer_text(r));
  const auto& bytes = r.bytes;
  if (bytes.size() > proto::kMaxBytes) {
    // The leading "e" is the error tag, as in answer_text(); the message itself begins at "the".
    return text_message(std::string("ethe answer is larger than the bridge's limit of ") + proto::kMaxBytesText);
  }
  // The limit itself still goes inline: 262144 bytes travel in the message, 262145 in a memory
  // file.
  if (bytes.size() <= proto::kInlineBytes) {
    return webkit_user_message_new(proto::kBytes, g_variant_new("(@ay)", byte_variant(bytes.data(), bytes.size())));
  }
  const int fd = memory_file::create_sealed(bytes.data(), bytes.size());
  if (fd < 0) return text_message("ethe byte answer could not be handed to the page");
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(proto::kBytes, g_variant_new("(@ay)", byte_variant(nullptr, 0)), fds);
  g_object_unref(fds);
  return message;
}

/// Keeps a call that is dropped unanswered (the sender's promise stays pending instead of learning
/// anything from an error); only the newest `limit` are held.
void hold_unanswered(std::deque<WebKitUserMessage*>& held, WebKitUserMessage* message, std::size_t limit,
                     const char* why) {
  base::warn(std::string("dropped a bridge call ") + why);
  // The queue owns this extra reference. With a limit of 256, the 257th message releases the
  // oldest one, and the bridge's destructor releases those that remain.
  held.push_back(WEBKIT_USER_MESSAGE(g_object_ref(message)));
  if (held.size() > limit) {
    g_object_unref(held.front());
    held.pop_front();
  }
}

gboolean message_cb(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  return static_cast<Bridge*>(self)->on_message(message);
}

}  // namespace

Bridge::Bridge(AppCore& core, std::shared_ptr<AppCore> keep, WebKitWebView* view, std::string label,
               const std::vector<std::string>& page_scripts)
    : core_(core), keep_(std::move(keep)), view_(view), label_(std::move(label)) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  for (const auto& source : page_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  message_handler_ = g_signal_connect(view_, "user-message-received", G_CALLBACK(message_cb), this);
}

Bridge::~Bridge() {
  // The signal handler holds a bare pointer to this bridge, so it must be disconnected before the
  // bridge goes, and the view must still exist at this point.
  g_signal_handler_disconnect(view_, message_handler_);
  for (WebKitUserMessage* m : dropped_) g_object_unref(m);
}

bool Bridge::on_message(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  const bool bytes = std::strcmp(name, proto::kInvokeBytes) == 0;
  if (!bytes && std::strcmp(name, proto::kInvoke) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(proto::kInvokeType))) {
    hold_unanswered(dropped_, message, kMaxDropped, "that is not one");
    return true;
  }
  GVariant* command = nullptr;
  GVariant* body = nullptr;
  const gchar* frame_uri = nullptr;
  gboolean main_frame = FALSE;
  // Each "@ay" yields a new reference, which Unref gives back on every return path; "&s" only
  // borrows the text from the parameters, so frame_uri must not be freed.
  g_variant_get(params, "(@ay&sb@ay)", &command, &frame_uri, &main_frame, &body);
  struct Unref {
    GVariant* a;
    GVariant* b;
    ~Unref() {
      g_variant_unref(a);
      g_variant_unref(b);
    }
  } unref{command, body};
  // Only the main frame gets the bridge; a call from any other frame is not answered.
  if (!main_frame) {
    hold_unanswered(dropped_, message, kMaxDropped, "from a frame other than the main frame");
    return true;
  }

  // This reference belongs to the responder. It keeps the message alive after the signal handler
  // returns and is released once the reply has been sent.
  g_object_ref(message);
  InvokeCall call;
  call.responder = Responder([message](Reply r) {
    on_main([message, r = std::move(r)]() {
      webkit_user_message_send_reply(message, reply_message(r));
      g_object_unref(message);
    });
  });
  call.key = std::string(variant_bytes(command));
  // The origin is the calling frame's own address, as the web process knows it.
  if (last_frame_uri_ != frame_uri || last_origin_.url.empty()) {
    last_origin_ = classify_origin(frame_uri, core_.context.start_url());
    last_frame_uri_ = frame_uri;
  }
  call.origin = last_origin_;

  if (bytes) {
    std::vector<std::uint8_t> data;
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (fds && g_unix_fd_list_get_length(fds) > 0) {
      // g_unix_fd_list_get() returns a duplicate, so it is closed here whether or not the read
      // succeeded.
      const int fd = g_unix_fd_list_get(fds, 0, nullptr);
      auto read = fd >= 0 ? memory_file::read_all(fd, proto::kMaxBytes) : std::nullopt;
      if (fd >= 0) ::close(fd);
      if (!read) {
        call.responder.reject(std::string("the byte body could not be read or is larger than the bridge's limit of ") +
                              proto::kMaxBytesText);
        return true;
      }
      data = std::move(*read);
    } else {
      const std::string_view inline_bytes = variant_bytes(body);
      data.assign(inline_bytes.begin(), inline_bytes.end());
    }
    // A byte body may start with a JSON header ended by a NUL byte: it must not nest too deep either.
    const void* nul = std::memchr(data.data(), 0, data.size());
    // For a body of {"a":1}, a NUL and further bytes, the 7 characters before the NUL are tested.
    if (nul && nests_deeper_than(std::string_view(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<const std::uint8_t*>(nul) - data.data()))) {
      call.responder.reject("invalid bridge call: the JSON header of the byte body must not " + too_deep_text());
      return true;
    }
    call.body = std::move(data);
  } else {
    const std::string_view json = variant_bytes(body);
    // The depth is measured on the raw text, so arguments nested too deep are refused before a
    // value is built from them.
    if (nests_deeper_than(json)) {
      call.responder.reject("invalid bridge call: the arguments must not " + too_deep_text());
      return true;
    }
    // The last argument turns off exceptions: malformed text gives a discarded value, which is
    // tested next.
    call.args = Json::parse(json.begin(), json.end(), nullptr, false);
    if (call.args.is_discarded()) {
      call.responder.reject("invalid bridge call: the arguments are not JSON");
      return true;
    }
  }
  route(std::move(call));
  return true;
}

void send_event(WebKitWebView* view, std::string_view event, const std::string& payload_json) {
  const std::string name(event);
  // A GVariant string must be valid UTF-8, so an event with any other name is dropped without
  // notice.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
  GVariant* params = g_variant_new("(s@ay)", name.c_str(), byte_variant(payload_json.data(), payload_json.size()));
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(proto::kEvent, params), nullptr, nullptr, nullptr);
}

void Bridge::route(InvokeCall call) {
  call.window_label = label_;
  call.webview_label = label_;
  call.app = AppHandle(keep_);
  {
    PermissionState& perms = *core_.context.permissions;
    std::optional<std::vector<CommandGrant>> grants;
    {
      // The lock covers only the permission check; it is released before a command runs, so a slow
      // command does not block other users of the tables.
      std::lock_guard<std::mutex> g(perms.lock);
      grants = check_permission(perms.tables, call.key, call.window_label, call.webview_label, call.origin);
    }
    if (!grants) {
      // This comes before the key is taken apart, so a call without permission gets the same kind
      // of refusal whether or not its command exists.
      call.responder.reject(not_allowed_text(call.key));
      return;
    }
    call.grants = std::move(*grants);
  }

  constexpr std::string_view prefix = "plugin:";
  if (call.key.rfind(prefix, 0) == 0) {
    // For "plugin:fs|read" the bar is at 9, so the name is the 2 characters from 7, "fs", and the
    // command is "read". Without a bar, all the rest is the name and the command is empty.
    const std::size_t bar = call.key.find('|', prefix.size());
    const std::string plugin_name = call.key.substr(prefix.size(), bar == std::string::npos ? std::string::npos : bar - prefix.size());
    Plugin* plugin = core_.plugin(plugin_name);
    if (!plugin) {
      call.responder.reject("plugin " + plugin_name + " not found");
      return;
    }
    call.command = bar == std::string::npos ? std::string() : call.key.substr(bar + 1);
    // The responder and the command name are copied first, so the refusal below does not depend on
    // what the plug-in does with the call.
    Responder responder = call.responder;
    const std::string command = call.command;
    // A plug-in that returns false but has already answered gets no second answer.
    if (!plugin->handle(call) && !responder.answered()) responder.reject("Command " + command + " not found");
    return;
  }

  call.command = call.key;
  Responder responder = call.responder;
  const std::string name = call.key;
  // Without an application handler, a command that is not a plug-in's counts as not found.
  const bool handled = core_.handler && core_.handler(call);
  if (!handled && !responder.answered()) responder.reject("Command " + name + " not found");
}

}  // namespace framework
