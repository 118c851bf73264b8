/*
 * Registers the byte channel's URI scheme with the default web context and hands each request to
 * the bridge of the web view it came from. A request whose view has no entry with a bridge is
 * finished with an error, so that it does not stay pending.
 */
#include "framework/byte_channel.h"

#include <webkit2/webkit2.h>

#include <string>

#include "framework/app_core.h"
#include "framework/bridge.h"

namespace framework {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (WindowEntry& w : core->windows) {
    if (w.view == view && w.bridge) {
      w.bridge->on_channel_request(request);
      return;
    }
  }
  GError* error = g_error_new_literal(g_quark_from_static_string("quendra-channel"), 1, "no bridge for this view");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void register_byte_channel(const std::shared_ptr<AppCore>& core) {
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(kByteChannelScheme);
  // The core lives for the process, so the raw pointer stays valid for every request.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps the scheme from being blocked as mixed content on secure pages; CORS-enabled lets
  // pages of another origin send requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace framework
