#include "framework/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "framework/app_core.h"
#include "framework/main_thread.h"
#include "framework/origin.h"
#include "framework/page_scripts.h"

namespace framework {
namespace {

constexpr const char* kChannel = "quendra";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string property_string(JSCValue* object, const char* name, bool* present) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *present = v && jsc_value_is_string(v);
  if (*present) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

/// A page string from UTF-8 text that may hold NUL characters.
JSCValue* string_value(JSCContext* context, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

/// The tagged text of a value or error answer: "v" + JSON, or "e" + the error text.
std::string answer_text(const Reply& r) {
  if (r.kind == Reply::Kind::Error) return "e" + r.error;
  std::string text = "v";
  try {
    text += r.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    text += "null";
  }
  return text;
}

/// Keeps a call that is dropped unanswered (the sender's promise stays pending instead of learning
/// anything from an error); only the newest `limit` are held.
template <class T>
void hold_unanswered(std::deque<T*>& held, T* item, std::size_t limit, void (*ref)(T*), void (*unref)(T*)) {
  std::fprintf(stderr, "warning: dropped a bridge call without the invoke key\n");
  ref(item);
  held.push_back(item);
  if (held.size() > limit) {
    unref(held.front());
    held.pop_front();
  }
}

void ref_reply(WebKitScriptMessageReply* r) { webkit_script_message_reply_ref(r); }
void unref_reply(WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); }
void ref_request(WebKitURISchemeRequest* r) { g_object_ref(r); }
void unref_request(WebKitURISchemeRequest* r) { g_object_unref(r); }

/// Sends one reply back to the page; must run on the main thread.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, Reply r) {
  // A byte answer is collected over the byte channel (see on_channel_request); only its id
  // travels here.
  JSCValue* value =
      string_value(context, r.kind == Reply::Kind::Bytes ? "r" + r.value.get<std::string>() : answer_text(r));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<Bridge*>(self)->on_message(message, reply);
}

}  // namespace

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::fprintf(stderr, "no random source available\n");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Bridge::page_script(std::string_view key, std::string_view event_function) {
  std::string script = scripts::kBridgeJs;
  replace_all(script, "__QUENDRA_KEY__", key);
  replace_all(script, "__QUENDRA_EVENT_FN__", event_function);
  return script;
}

Bridge::Bridge(AppCore& core, std::shared_ptr<AppCore> keep, WebKitWebView* view, std::string label,
               const std::vector<std::string>& extra_scripts)
    : core_(core), keep_(std::move(keep)), view_(view), label_(std::move(label)) {
  manager_ = webkit_web_view_get_user_content_manager(view_);
  g_object_ref(manager_);
  const std::string bridge = page_script(core_.invoke_key, core_.event_function);
  auto add = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
  };
  add(bridge);
  for (const auto& s : extra_scripts) add(s);
  message_handler_ = g_signal_connect(manager_, "script-message-with-reply-received::quendra", G_CALLBACK(message_cb), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kChannel, nullptr);
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  uri_handler_ = g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
}

Bridge::~Bridge() {
  g_signal_handler_disconnect(manager_, message_handler_);
  g_signal_handler_disconnect(view_, load_handler_);
  g_signal_handler_disconnect(view_, uri_handler_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, kChannel);
  for (WebKitScriptMessageReply* r : dropped_) webkit_script_message_reply_unref(r);
  for (WebKitURISchemeRequest* r : dropped_requests_) g_object_unref(r);
  g_object_unref(manager_);
}

void Bridge::on_load_changed(WebKitWebView* view, int event, gpointer self) {
  auto* b = static_cast<Bridge*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    b->provisional_ = true;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    b->provisional_ = false;
    const char* uri = webkit_web_view_get_uri(view);
    b->commit(uri ? uri : "");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    b->provisional_ = false;
  }
}

void Bridge::on_uri_changed(WebKitWebView* view, gpointer, gpointer self) {
  // Same-document navigations (history.pushState, fragments) change the address without a load.
  auto* b = static_cast<Bridge*>(self);
  if (b->provisional_) return;
  const char* uri = webkit_web_view_get_uri(view);
  b->commit(uri ? uri : "");
}

void Bridge::commit(std::string uri) {
  committed_uri_ = std::move(uri);
  committed_origin_ = classify_origin(committed_uri_, core_.context.start_url());
}

bool Bridge::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  bool has_key = false;
  const std::string key = jsc_value_is_object(message) ? property_string(message, "key", &has_key) : std::string();
  if (!has_key || !equal_constant_time(key, core_.invoke_key)) {
    hold_unanswered(dropped_, reply, kMaxDropped, ref_reply, unref_reply);
    return true;
  }

  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  Responder responder([this, reply, context](Reply r) {
    on_main([this, reply, context, r = std::move(r)]() mutable {
      if (r.kind == Reply::Kind::Bytes) r.value = park(std::move(r.bytes));
      send_reply(reply, context, std::move(r));
    });
  });

  bool has_cmd = false;
  InvokeCall call;
  call.key = property_string(message, "cmd", &has_cmd);
  call.responder = responder;
  if (!has_cmd) {
    responder.reject("invalid bridge call: the command name must be a string");
    return true;
  }
  bool has_json = false;
  const std::string json = property_string(message, "json", &has_json);
  if (has_json) {
    call.args = Json::parse(json, nullptr, false);
    if (call.args.is_discarded()) {
      responder.reject("invalid bridge call: the arguments are not JSON");
      return true;
    }
  } else {
    responder.reject("invalid bridge call: the arguments must be an object or a Uint8Array");
    return true;
  }
  route(std::move(call));
  return true;
}

std::string Bridge::park(std::vector<std::uint8_t> bytes) {
  std::string id = random_token(16);
  parked_[id] = std::move(bytes);
  parked_order_.push_back(id);
  while (parked_order_.size() > kMaxParked) {
    parked_.erase(parked_order_.front());
    parked_order_.pop_front();
  }
  return id;
}

namespace {

/// Finishes a channel request with a body; the page reads it whatever its own origin, since only
/// a page holding the invoke key (or a single-use answer id) gets anything from the channel.
void finish_channel(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_channel_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("quendra-channel"), 1, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

/// A tagged answer body: "v" + JSON, "e" + error text, or "b" + the raw bytes.
std::vector<std::uint8_t> tagged(Reply r) {
  std::vector<std::uint8_t> out;
  if (r.kind == Reply::Kind::Bytes) {
    out.reserve(r.bytes.size() + 1);
    out.push_back('b');
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return out;
  }
  const std::string text = answer_text(r);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

void Bridge::on_channel_request(WebKitURISchemeRequest* request) {
  const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  constexpr std::string_view reply_prefix = "/reply/";
  if (path.rfind(reply_prefix, 0) == 0) {
    auto it = parked_.find(path.substr(reply_prefix.size()));
    if (it == parked_.end()) return finish_channel_error(request, "no such answer");
    std::vector<std::uint8_t> bytes = std::move(it->second);
    parked_.erase(it);
    finish_channel(request, std::move(bytes));
    return;
  }
  if (path != "/invoke") return finish_channel_error(request, "no such channel address");

  // The body streams in from the web process: read it without blocking the main loop, then go on.
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return on_channel_call(request, {});
  GOutputStream* out = g_memory_output_stream_new_resizable();
  struct Pending {
    Bridge* bridge;
    WebKitURISchemeRequest* request;
    GInputStream* in;
  };
  g_object_ref(request);
  auto* pending = new Pending{this, request, in};
  g_output_stream_splice_async(
      out, in, static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GOutputStream* out = G_OUTPUT_STREAM(source);
        GError* error = nullptr;
        const gssize n = g_output_stream_splice_finish(out, result, &error);
        std::vector<std::uint8_t> body;
        if (n >= 0) {
          auto* data_ptr = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(out)));
          const gsize size = g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(out));
          body.assign(data_ptr, data_ptr + size);
        } else {
          g_error_free(error);
        }
        p->bridge->on_channel_call(p->request, std::move(body));
        g_object_unref(p->request);
        g_object_unref(p->in);
        g_object_unref(out);
        delete p;
      },
      pending);
}

void Bridge::on_channel_call(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) {
  // The body is the invoke key, a line feed, the command key, a line feed, then the raw bytes.
  const auto first = std::find(body.begin(), body.end(), '\n');
  const auto second = first == body.end() ? body.end() : std::find(first + 1, body.end(), '\n');
  const std::string key(body.begin(), first);
  if (second == body.end() || !equal_constant_time(key, core_.invoke_key)) {
    hold_unanswered(dropped_requests_, request, kMaxDropped, ref_request, unref_request);
    return;
  }

  InvokeCall call;
  call.key = std::string(first + 1, second);
  body.erase(body.begin(), second + 1);
  call.body = std::move(body);
  g_object_ref(request);
  call.responder = Responder([request](Reply r) {
    on_main([request, r = std::move(r)]() mutable {
      finish_channel(request, tagged(std::move(r)));
      g_object_unref(request);
    });
  });
  route(std::move(call));
}

void Bridge::route(InvokeCall call) {
  call.window_label = label_;
  call.webview_label = label_;
  call.origin = committed_origin_;
  call.app = AppHandle(keep_);
  {
    PermissionState& perms = *core_.context.permissions;
    std::optional<std::vector<CommandGrant>> grants;
    {
      std::lock_guard<std::mutex> g(perms.lock);
      grants = check_permission(perms.tables, call.key, call.window_label, call.webview_label, call.origin);
    }
    if (!grants) {
      call.responder.reject(not_allowed_text(call.key));
      return;
    }
    call.grants = std::move(*grants);
  }

  constexpr std::string_view prefix = "plugin:";
  if (call.key.rfind(prefix, 0) == 0) {
    const std::size_t bar = call.key.find('|', prefix.size());
    const std::string plugin_name = call.key.substr(prefix.size(), bar == std::string::npos ? std::string::npos : bar - prefix.size());
    Plugin* plugin = core_.plugin(plugin_name);
    if (!plugin) {
      call.responder.reject("plugin " + plugin_name + " not found");
      return;
    }
    call.command = bar == std::string::npos ? std::string() : call.key.substr(bar + 1);
    Responder responder = call.responder;
    const std::string command = call.command;
    if (!plugin->handle(call) && !responder.answered()) responder.reject("Command " + command + " not found");
    return;
  }

  call.command = call.key;
  Responder responder = call.responder;
  const std::string name = call.key;
  const bool handled = core_.handler && core_.handler(call);
  if (!handled && !responder.answered()) responder.reject("Command " + name + " not found");
}

}  // namespace framework
