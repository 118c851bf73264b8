#pragma once
// Parsed absolute URLs (scheme, host, port, path, query, fragment), on GLib's URI parser.

#include <optional>
#include <string>
#include <string_view>

namespace framework {

/// The components of an absolute URL; `port` is -1 when the URL gives none.
struct Url {
  std::string text;
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;  // lower case, no brackets around IPv6 addresses
  int port = -1;
  std::string path;
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
  bool has_query = false;
  bool has_fragment = false;

  /// The port, or the scheme's default port (http 80, https 443, ws 80, wss 443), or -1.
  int effective_port() const;
  /// Same scheme, host and effective port.
  bool same_origin(const Url& other) const;
};

/// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse_url(std::string_view text);

}  // namespace framework
