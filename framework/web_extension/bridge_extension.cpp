// The web process side of the command bridge. It runs inside WebKit's web process, where it sees
// each frame natively: `window.quendra` is made here, from native functions, in the main frame
// of a page whose origin some grant admits, before any script of the page runs. Each call goes to
// the shell as a user message carrying the calling frame's address and whether it is the main
// frame, so nothing the page's own scripts replace (prototypes, globals) sees or steers a call.

#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/warning.h"
#include "framework/bridge_protocol.h"
#include "framework/memory_file.h"
#include "framework/origin.h"
#include "framework/url_pattern.h"
#include "platform/url/url.h"

namespace {

namespace proto = framework::bridge_protocol;

/// Which page addresses get `window.quendra`: local content and the remote patterns of grants.
struct Admission {
  bool known = false;  // false until the shell's data arrived: nothing is admitted
  platform::url::Url frontend;
  std::vector<framework::UrlPattern> remote;

  bool admits(const char* uri) const {
    if (!known || !uri) return false;
    if (framework::classify_origin(uri, frontend).local) return true;
    for (const auto& p : remote)
      if (p.matches(uri)) return true;
    return false;
  }
};

Admission* g_admission = nullptr;

/// The bridge of one document in a page's main frame; ends when the frame gets a new document or
/// the page goes away.
struct Document {
  WebKitWebPage* page = nullptr;  // not owned: the document ends before its page
  WebKitFrame* frame = nullptr;   // the page's main frame, as long-lived as the page
  JSCContext* context = nullptr;  // owned
  bool alive = true;
  // Handlers by event name, then by listener id.
  std::map<std::string, std::map<double, JSCValue*>> listeners;

  ~Document() { end(); }
  void end() {
    alive = false;
    for (auto& [name, by_id] : listeners)
      for (auto& [id, handler] : by_id) g_object_unref(handler);
    listeners.clear();
    if (context) g_object_unref(context);
    context = nullptr;
  }
  /// Whether the document still is the frame's current one.
  bool current() const {
    if (!alive || !context) return false;
    JSCContext* now = webkit_frame_get_js_context(frame);
    const bool same = now == context;
    if (now) g_object_unref(now);
    return same;
  }
};

using DocumentRef = std::shared_ptr<Document>;
/// The current document of each page that has the bridge, by page id.
std::map<guint64, DocumentRef>* g_documents = nullptr;

// --- page values ---------------------------------------------------------------------------

JSCValue* page_string(JSCContext* context, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return v;
}

/// A page string's UTF-8 bytes, NUL characters included.
std::string text_of(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  std::string out;
  if (bytes) {
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    out.assign(p ? p : "", n);
    g_bytes_unref(bytes);
  }
  return out;
}

using proto::byte_variant;
using proto::variant_bytes;

/// The JSON text of a page value (the engine's own serialiser, which page scripts cannot replace);
/// none for a value JSON has no text for. A thrown error (a cycle) is returned in `error`.
std::optional<std::string> json_of(JSCContext* context, JSCValue* value, std::string* error) {
  char* json = jsc_value_to_json(value, 0);
  if (JSCException* e = jsc_context_get_exception(context)) {
    const char* m = jsc_exception_get_message(e);
    *error = m ? m : "the value cannot be written as JSON";
    jsc_context_clear_exception(context);
    g_free(json);
    return std::nullopt;
  }
  if (!json) return std::nullopt;
  std::string out(json);
  g_free(json);
  return out;
}

/// Defines an own data property (not writable, not configurable) without running any setter.
void define(JSCValue* object, const char* name, JSCValue* value, bool enumerable) {
  jsc_value_object_define_property_data(
      object, name, enumerable ? JSC_VALUE_PROPERTY_ENUMERABLE : static_cast<JSCValuePropertyFlags>(0), value);
}

void call_ignoring_result(JSCContext* context, JSCValue* fn, JSCValue* arg) {
  JSCValue* r = jsc_value_function_callv(fn, 1, &arg);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(context);
}

// --- calls -----------------------------------------------------------------------------------

/// What to do with a call's answer once it arrives.
enum class Then { Settle, Listen, Unlisten };

/// One call waiting for its answer: the promise's two functions and what to do with the answer.
struct Pending {
  DocumentRef doc;
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  Then then = Then::Settle;
  std::string event;         // Listen: the event name
  JSCValue* handler = nullptr;  // Listen: the handler

  ~Pending() {
    if (resolve) g_object_unref(resolve);
    if (reject) g_object_unref(reject);
    if (handler) g_object_unref(handler);
  }
};

void capture(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->resolve = JSC_VALUE(g_object_ref(resolve));
  p->reject = JSC_VALUE(g_object_ref(reject));
}

/// A new promise of the document with its pending call record.
JSCValue* new_promise(const DocumentRef& doc, std::unique_ptr<Pending>& pending) {
  pending = std::make_unique<Pending>();
  pending->doc = doc;
  return jsc_value_new_promise(doc->context, capture, pending.get());
}

void settle_error(Pending& p, const std::string& text) {
  JSCValue* v = page_string(p.doc->context, text);
  call_ignoring_result(p.doc->context, p.reject, v);
  g_object_unref(v);
}

void settle_value(Pending& p, JSCValue* v) { call_ignoring_result(p.doc->context, p.resolve, v); }

JSCValue* unlisten_function(const DocumentRef& doc, const std::string& event, JSCValue* id);

/// A page array of a byte answer. One in a memory file is read straight into the array (the
/// engine keeps array memory in its own cage, so a mapping cannot become the array).
JSCValue* bytes_value(JSCContext* context, WebKitUserMessage* reply, GVariant* inline_bytes) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (fds && g_unix_fd_list_get_length(fds) > 0) {
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return nullptr;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || static_cast<std::size_t>(size) > proto::kMaxBytes) {
      ::close(fd);
      return nullptr;
    }
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
    auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, nullptr));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
      const ssize_t n = ::pread(fd, data + done, static_cast<std::size_t>(size) - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != static_cast<std::size_t>(size)) {
      g_object_unref(array);
      return nullptr;
    }
    return array;
  }
  gsize n = 0;
  const void* p = g_variant_get_fixed_array(inline_bytes, &n, 1);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, n);
  if (n) std::memcpy(jsc_value_typed_array_get_data(array, nullptr), p, n);
  return array;
}

/// Settles a call with the shell's reply.
void on_reply(Pending& p, WebKitUserMessage* reply) {
  JSCContext* context = p.doc->context;
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(proto::kAnswerType))) {
    return settle_error(p, "invalid bridge answer");
  }
  GVariant* body = g_variant_get_child_value(params, 0);
  if (std::strcmp(name, proto::kBytes) == 0) {
    JSCValue* array = bytes_value(context, reply, body);
    g_variant_unref(body);
    if (!array) return settle_error(p, "the byte answer could not be received");
    settle_value(p, array);
    g_object_unref(array);
    return;
  }
  const std::string text(variant_bytes(body));
  g_variant_unref(body);
  if (text.empty() || text[0] != 'v') return settle_error(p, text.empty() ? std::string() : text.substr(1));

  JSCValue* value = jsc_value_new_from_json(context, text.c_str() + 1);
  jsc_context_clear_exception(context);
  if (!value) return settle_error(p, "invalid bridge answer");
  if (p.then == Then::Listen) {
    // The shell handed out a listener id: the handler is kept under it, and the page gets the
    // function that removes it again.
    if (jsc_value_is_number(value) && p.handler) {
      p.doc->listeners[p.event][jsc_value_to_double(value)] = JSC_VALUE(g_object_ref(p.handler));
    }
    JSCValue* unlisten = unlisten_function(p.doc, p.event, value);
    settle_value(p, unlisten);
    g_object_unref(unlisten);
  } else if (p.then == Then::Unlisten) {
    JSCValue* undefined = jsc_value_new_undefined(context);
    settle_value(p, undefined);
    g_object_unref(undefined);
  } else {
    settle_value(p, value);
  }
  g_object_unref(value);
}

void reply_arrived(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    g_clear_error(&error);
    return;  // the page went away: nobody waits for the answer
  }
  if (p->doc->alive) on_reply(*p, reply);
  g_object_unref(reply);
}

/// Sends one call to the shell with the identity of the frame that makes it; the answer settles
/// the pending call's promise.
void send_call(std::unique_ptr<Pending> pending, const std::string& command, const char* kind, GVariant* body,
               GUnixFDList* fds) {
  Document& doc = *pending->doc;
  const char* uri = webkit_frame_get_uri(doc.frame);
  if (!uri || !g_utf8_validate(uri, -1, nullptr)) uri = "";  // serialised addresses are ASCII
  GVariant* params = g_variant_new("(@aysb@ay)", byte_variant(command.data(), command.size()), uri,
                                   webkit_frame_is_main_frame(doc.frame), body);
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(kind, params, fds)
                                   : webkit_user_message_new(kind, params);
  webkit_web_page_send_message_to_view(doc.page, message, nullptr, reply_arrived, pending.release());
}

void send_json_call(std::unique_ptr<Pending> pending, const std::string& command, const std::string& json) {
  send_call(std::move(pending), command, proto::kInvoke, byte_variant(json.data(), json.size()), nullptr);
}

/// Takes the document from a native function's data, if it has not ended. (A call is judged by
/// the frame's address at the time of the call in any case, so a function kept by some other
/// script of the same origin cannot speak for the page that followed.)
DocumentRef live_document(gpointer data) {
  DocumentRef doc = static_cast<std::weak_ptr<Document>*>(data)->lock();
  if (!doc || !doc->alive) return nullptr;
  return doc;
}

void drop_weak(gpointer data) { delete static_cast<std::weak_ptr<Document>*>(data); }

JSCValue* arg(GPtrArray* args, guint i) { return i < args->len ? JSC_VALUE(g_ptr_array_index(args, i)) : nullptr; }

bool is_undefined(JSCValue* v) { return !v || jsc_value_is_undefined(v); }

JSCValue* rejected(const DocumentRef& doc, const std::string& text) {
  std::unique_ptr<Pending> p;
  JSCValue* promise = new_promise(doc, p);
  settle_error(*p, text);
  return promise;
}

/// quendra.invoke(command, args)
JSCValue* invoke(GPtrArray* args, gpointer data) {
  DocumentRef doc = live_document(data);
  if (!doc) return nullptr;
  JSCValue* command = arg(args, 0);
  JSCValue* value = arg(args, 1);
  if (!command || !jsc_value_is_string(command)) return rejected(doc, "the command must be a string");
  const std::string name = text_of(command);

  std::unique_ptr<Pending> p;
  JSCValue* promise = new_promise(doc, p);
  if (!is_undefined(value) && jsc_value_is_typed_array(value) &&
      jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_UINT8) {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, &size));
    if (size > proto::kMaxBytes) {
      settle_error(*p, std::string("the byte body is larger than the bridge's limit of ") + proto::kMaxBytesText);
      return promise;
    }
    if (size <= proto::kInlineBytes) {
      send_call(std::move(p), name, proto::kInvokeBytes, byte_variant(bytes, size), nullptr);
      return promise;
    }
    const int fd = framework::memory_file::create_sealed(bytes, size);
    if (fd < 0) {
      settle_error(*p, "the byte body could not be handed to the shell");
      return promise;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    send_call(std::move(p), name, proto::kInvokeBytes, byte_variant(nullptr, 0), fds);
    g_object_unref(fds);
    return promise;
  }

  std::string error;
  std::optional<std::string> json = is_undefined(value) ? std::optional<std::string>("{}") : json_of(doc->context, value, &error);
  if (!json) {
    settle_error(*p, error.empty() ? "invalid bridge call: the arguments must be an object or a Uint8Array" : error);
    return promise;
  }
  send_json_call(std::move(p), name, *json);
  return promise;
}

/// The JSON text of a member value, or none (the member is then left out, as JSON does).
std::optional<std::string> member_json(const DocumentRef& doc, JSCValue* v, std::string* error) {
  if (is_undefined(v)) return std::nullopt;
  return json_of(doc->context, v, error);
}

/// quendra.listen(event, handler)
JSCValue* listen(GPtrArray* args, gpointer data) {
  DocumentRef doc = live_document(data);
  if (!doc) return nullptr;
  JSCValue* event = arg(args, 0);
  JSCValue* handler = arg(args, 1);
  if (!handler || !jsc_value_is_function(handler)) return rejected(doc, "the handler must be a function");
  std::string error;
  const auto event_json = member_json(doc, event, &error);
  if (!error.empty()) return rejected(doc, error);

  std::unique_ptr<Pending> p;
  JSCValue* promise = new_promise(doc, p);
  p->then = Then::Listen;
  p->event = is_undefined(event) ? std::string("undefined") : text_of(event);
  p->handler = JSC_VALUE(g_object_ref(handler));
  std::string json = "{";
  if (event_json) json += "\"event\":" + *event_json + ",";
  json += "\"target\":{\"kind\":\"Any\"}}";
  send_json_call(std::move(p), "plugin:event|listen", json);
  return promise;
}

/// quendra.emit(event, payload)
JSCValue* emit(GPtrArray* args, gpointer data) {
  DocumentRef doc = live_document(data);
  if (!doc) return nullptr;
  std::string error;
  const auto event_json = member_json(doc, arg(args, 0), &error);
  if (!error.empty()) return rejected(doc, error);
  const auto payload_json = member_json(doc, arg(args, 1), &error);
  if (!error.empty()) return rejected(doc, error);

  std::unique_ptr<Pending> p;
  JSCValue* promise = new_promise(doc, p);
  std::string json = "{";
  if (event_json) json += "\"event\":" + *event_json + ",";
  json += "\"payload\":" + payload_json.value_or("null") + "}";
  send_json_call(std::move(p), "plugin:event|emit", json);
  return promise;
}

/// What an unlisten function removes.
struct Listener {
  std::weak_ptr<Document> doc;
  std::string event;
  std::string id_json;
  double id;
};

JSCValue* unlisten(GPtrArray*, gpointer data) {
  auto* l = static_cast<Listener*>(data);
  DocumentRef doc = l->doc.lock();
  if (!doc || !doc->alive) return nullptr;
  auto by_event = doc->listeners.find(l->event);
  if (by_event != doc->listeners.end()) {
    auto it = by_event->second.find(l->id);
    if (it != by_event->second.end()) {
      g_object_unref(it->second);
      by_event->second.erase(it);
    }
    if (by_event->second.empty()) doc->listeners.erase(by_event);
  }
  std::string error;
  JSCValue* name = page_string(doc->context, l->event);
  const auto event_json = json_of(doc->context, name, &error);
  g_object_unref(name);
  std::unique_ptr<Pending> p;
  JSCValue* promise = new_promise(doc, p);
  p->then = Then::Unlisten;
  send_json_call(std::move(p), "plugin:event|unlisten",
                 "{\"event\":" + event_json.value_or("null") + ",\"eventId\":" + l->id_json + "}");
  return promise;
}

JSCValue* unlisten_function(const DocumentRef& doc, const std::string& event, JSCValue* id) {
  std::string error;
  auto* l = new Listener{doc, event, json_of(doc->context, id, &error).value_or("null"),
                         jsc_value_is_number(id) ? jsc_value_to_double(id) : -1};
  return jsc_value_new_function_variadic(doc->context, "unlisten", G_CALLBACK(unlisten), l,
                                         [](gpointer d) { delete static_cast<Listener*>(d); }, JSC_TYPE_VALUE);
}

// --- events ----------------------------------------------------------------------------------

/// Calls every handler of the event with {event, id, payload}; a handler's error stops no other.
void deliver_event(const DocumentRef& doc, const std::string& event, const std::string& payload_json) {
  auto found = doc->listeners.find(event);
  if (found == doc->listeners.end()) return;
  JSCContext* context = doc->context;
  JSCValue* payload = jsc_value_new_from_json(context, payload_json.c_str());
  jsc_context_clear_exception(context);
  if (!payload) return;
  JSCValue* name = page_string(context, event);
  // Handlers may add or remove listeners while they run: call the ones there now.
  std::vector<std::pair<double, JSCValue*>> handlers;
  for (auto& [id, handler] : found->second) handlers.emplace_back(id, JSC_VALUE(g_object_ref(handler)));
  for (auto& [id, handler] : handlers) {
    if (doc->alive) {
      JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
      JSCValue* id_value = jsc_value_new_number(context, id);
      define(object, "event", name, true);
      define(object, "id", id_value, true);
      define(object, "payload", payload, true);
      call_ignoring_result(context, handler, object);
      g_object_unref(id_value);
      g_object_unref(object);
    }
    g_object_unref(handler);
  }
  g_object_unref(name);
  g_object_unref(payload);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), proto::kEvent) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(proto::kEventType))) return TRUE;
  auto it = g_documents->find(webkit_web_page_get_id(page));
  if (it == g_documents->end() || !it->second->current()) return TRUE;
  const gchar* event = nullptr;
  GVariant* payload = nullptr;
  g_variant_get(params, "(&s@ay)", &event, &payload);
  const std::string json(variant_bytes(payload));
  g_variant_unref(payload);
  DocumentRef doc = it->second;
  deliver_event(doc, event, json);
  return TRUE;
}

// --- documents -------------------------------------------------------------------------------

JSCValue* native_function(const DocumentRef& doc, const char* name, JSCValue* (*fn)(GPtrArray*, gpointer)) {
  return jsc_value_new_function_variadic(doc->context, name, G_CALLBACK(fn), new std::weak_ptr<Document>(doc), drop_weak,
                                         JSC_TYPE_VALUE);
}

/// Defines the frozen `window.quendra` in the document's global object.
void install(const DocumentRef& doc) {
  JSCContext* context = doc->context;
  JSCValue* api = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* fns[] = {native_function(doc, "invoke", invoke), native_function(doc, "listen", listen),
                     native_function(doc, "emit", emit)};
  define(api, "invoke", fns[0], true);
  define(api, "listen", fns[1], true);
  define(api, "emit", fns[2], true);
  for (JSCValue* f : fns) g_object_unref(f);
  // No script of the page has run yet, so the engine's own Object.freeze is the one found here.
  JSCValue* freeze = jsc_context_evaluate(context, "Object.freeze", -1);
  if (freeze && jsc_value_is_function(freeze)) call_ignoring_result(context, freeze, api);
  if (freeze) g_object_unref(freeze);
  JSCValue* global = jsc_context_get_global_object(context);
  define(global, "quendra", api, true);
  jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(api);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;  // frames never get the bridge
  const guint64 id = webkit_web_page_get_id(page);
  auto old = g_documents->find(id);
  if (old != g_documents->end()) {
    old->second->end();
    g_documents->erase(old);
  }
  if (!g_admission->admits(webkit_frame_get_uri(frame))) return;
  auto doc = std::make_shared<Document>();
  doc->page = page;
  doc->frame = frame;
  doc->context = webkit_frame_get_js_context_for_script_world(frame, world);
  install(doc);
  g_documents->emplace(id, std::move(doc));
}

void on_page_gone(gpointer id, GObject*) {
  auto it = g_documents->find(*static_cast<guint64*>(id));
  if (it != g_documents->end()) {
    it->second->end();
    g_documents->erase(it);
  }
  delete static_cast<guint64*>(id);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), on_page_gone, new guint64(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  g_documents = new std::map<guint64, DocumentRef>();
  g_admission = new Admission();
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(proto::kInitType))) {
    const gchar* frontend = nullptr;
    GVariantIter* patterns = nullptr;
    g_variant_get(data, "(&sas)", &frontend, &patterns);
    g_admission->known = true;
    if (auto url = platform::url::parse(frontend, platform::url::Reading::decision)) g_admission->frontend = *url;
    const gchar* text = nullptr;
    while (g_variant_iter_next(patterns, "&s", &text)) {
      if (auto p = framework::UrlPattern::compile(text)) g_admission->remote.push_back(*p);
    }
    g_variant_iter_free(patterns);
  } else {
    base::warn("the bridge extension got no admission data: no page gets the bridge");
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
