// The bare baseline of the bridge benchmark: a minimal WebKitGTK program with no framework. Its
// page calls a script message handler that replies "0.4.5" at once, and posts and fetches raw
// bytes over a custom URI scheme ("bench://localhost/upload" reads the body whole and answers
// "ok"; "bench://localhost/download" answers the bytes of the last upload).
//
// Usage: bare_webkit URL   (under a display)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <vector>

namespace {

// Owns one reference to the latest upload; null until the first one completes.
GBytes* g_last_upload = nullptr;

// The answer is created in the message's own script context. Returning TRUE tells WebKit that the
// reply is handled here.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "0.4.5");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Answers a request with the given bytes. The stream takes its own reference to them, so the
// caller keeps its reference and still has to release it.
void finish(WebKitURISchemeRequest* request, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Any path other than /download is treated as an upload.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (g_strcmp0(path, "/download") == 0) {
    // Stands in when nothing has been uploaded yet, giving a body of zero bytes.
    GBytes* empty = g_bytes_new(nullptr, 0);
    finish(request, g_last_upload ? g_last_upload : empty);
    g_bytes_unref(empty);
    return;
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  GOutputStream* out = g_memory_output_stream_new_resizable();
  // The copy finishes after this handler has returned, so the request needs a reference of its
  // own; the callback releases it.
  g_object_ref(request);
  // Closing the target matters: the bytes can only be stolen from a memory stream that is closed.
  g_output_stream_splice_async(
      out, in, static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<WebKitURISchemeRequest*>(data);
        g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, nullptr);
        if (g_last_upload) g_bytes_unref(g_last_upload);
        // Takes over the stream's buffer without copying it, once the previous upload has been
        // released.
        g_last_upload = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(source));
        GBytes* ok = g_bytes_new_static("ok", 2);
        finish(request, ok);
        g_bytes_unref(ok);
        g_object_unref(source);
        g_object_unref(request);
      },
      request);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webkit URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme and its security settings are registered before the page loads, so its first
  // request already finds them.
  webkit_web_context_register_uri_scheme(context, "bench", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps a secure page from having these requests blocked as mixed content; CORS-enabled
  // permits cross-origin fetches to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The signal detail has to equal the handler name registered next. Connecting first means no
  // message can arrive without a listener.
  g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  // The content manager can only be given at construction, hence g_object_new with the property.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  // No callback here quits the loop, so the program runs until it is ended from outside.
  gtk_main();
}
