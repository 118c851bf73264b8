#include "framework/url.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace framework {
namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string or_empty(const char* s) { return s ? std::string(s) : std::string(); }

/// Whether the scheme is one whose URLs a browser reads with "\" as a path separator.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

/// Whether a "\" stands before the query or fragment of a URL with a special scheme. A browser reads
/// it as "/" ("https://evil.example\@app.example.pt/" is a page of evil.example), while the URI
/// parser would take it as part of the user name and report the host after the "@"; a serialised
/// browser URL never holds one there, so such a text is not taken as a URL at all.
bool backslash_before_query(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !special_scheme(lower_ascii(std::string(text.substr(0, colon))))) return false;
  const std::size_t end = text.find_first_of("?#", colon);
  return text.substr(0, end).find('\\') != std::string_view::npos;
}

}  // namespace

int Url::effective_port() const {
  if (port >= 0) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

std::optional<Url> parse_url(std::string_view text) {
  if (backslash_before_query(text)) return std::nullopt;
  std::string owned(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Url url;
  url.text = owned;
  url.scheme = lower_ascii(or_empty(g_uri_get_scheme(uri)));
  url.username = or_empty(g_uri_get_user(uri));
  url.password = or_empty(g_uri_get_password(uri));
  url.host = lower_ascii(or_empty(g_uri_get_host(uri)));
  url.port = g_uri_get_port(uri);
  url.path = or_empty(g_uri_get_path(uri));
  const char* query = g_uri_get_query(uri);
  const char* fragment = g_uri_get_fragment(uri);
  url.has_query = query != nullptr;
  url.has_fragment = fragment != nullptr;
  url.query = or_empty(query);
  url.fragment = or_empty(fragment);
  g_uri_unref(uri);
  if (url.scheme.empty()) return std::nullopt;
  return url;
}

}  // namespace framework
