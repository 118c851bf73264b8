#pragma once
// URL resolution and splitting for HTTP requests, on libcurl's URL parser. Characters a URL may
// not hold raw (controls, space, quotes, angle brackets, non-ASCII bytes) are percent-encoded with
// upper-case hexadecimal digits before parsing, as browsers do.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::http {

/// The pieces of an absolute http(s) URL that cookie and origin rules look at.
struct UrlParts {
  std::string scheme;  ///< lower case
  std::string host;    ///< lower case, IPv6 addresses without brackets
  int port = -1;       ///< the effective port
  std::string path;    ///< at least "/"
};

/// Parses an absolute URL and gives it in normal form; the error text is the parser's description.
base::Result<std::string> normalize_url(std::string_view url);
/// Resolves `reference` against the absolute `base` (a reference with a scheme replaces it).
base::Result<std::string> resolve_url(std::string_view base, std::string_view reference);
/// Splits an absolute URL; none when it does not parse.
std::optional<UrlParts> split_url(std::string_view url);
/// True when both URLs have the same scheme, host and effective port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace platform::http
