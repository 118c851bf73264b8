/*
 * Parses, resolves and compares URLs with libcurl's URL parser. Input text first has its raw
 * characters escaped, then goes into a URL handle that lives for one call. Normalising and
 * resolving read the whole URL back after tidying host and port, while splitting reads the single
 * parts, on which the origin comparison rests. Parse failures come back as an error text, or as no
 * value from the split.
 */
#include "platform/http/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace platform::http {

namespace {

// Owns the parser handle, so early error returns release it too.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

/// Writes bytes that may not stand raw in a URL as %XX, by the sets of the WHATWG URL standard for
/// http(s) addresses: in the path (and what comes before it) also "`{}", with a backslash read as
/// "/"; in the query also "'"; in the fragment also "`".
std::string pre_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  enum class Part { path, query, fragment } part = Part::path;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The first "#" starts the fragment from either earlier part; a "?" counts only in the path,
    // so a later one is plain data.
    if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
    } else if (c == '?' && part == Part::path) {
      part = Part::query;
    } else if (c == '\\' && part == Part::path) {
      out += '/';
      continue;
    }
    // "%" is not in the set, so existing escapes are not encoded twice. "/a b?q='x'" becomes
    // "/a%20b?q=%27x%27".
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (part == Part::path) encode = encode || c == '`' || c == '{' || c == '}';
    if (part == Part::query) encode = encode || c == '\'';
    if (part == Part::fragment) encode = encode || c == '`';
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A part the URL lacks gives an empty string, the same as a failed read.
std::string get_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  std::string r;
  if (curl_url_get(h, part, &out, 0) == CURLUE_OK && out) r = out;
  curl_free(out);
  return r;
}

/// Writes the host in lower case and leaves out a port that is the scheme's default, as the
/// WHATWG serialisation does.
void canonicalise(CURLU* h) {
  std::string host = get_part(h, CURLUPART_HOST);
  bool upper = false;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      upper = true;
    }
  if (upper) curl_url_set(h, CURLUPART_HOST, host.c_str(), 0);
  const std::string scheme = get_part(h, CURLUPART_SCHEME), port = get_part(h, CURLUPART_PORT);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
    curl_url_set(h, CURLUPART_PORT, nullptr, 0);
}

base::Result<std::string> finish(CURLU* h) {
  canonicalise(h);
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return base::err(curl_url_strerror(rc));
  std::string r = out;
  curl_free(out);
  return r;
}

}  // namespace

base::Result<std::string> normalize_url(std::string_view url) {
  UrlHandle u;
  // The flag lets the parser accept schemes that libcurl itself cannot transfer.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::err(curl_url_strerror(rc));
  return finish(u.h);
}

base::Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(base).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::err(curl_url_strerror(rc));
  rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(reference).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::err(curl_url_strerror(rc));
  return finish(u.h);
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, pre_encode(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  p.scheme = get_part(u.h, CURLUPART_SCHEME);
  p.host = get_part(u.h, CURLUPART_HOST);
  // Turns an IPv6 host such as "[::1]" into "::1".
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  for (char& c : p.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  char* port = nullptr;
  // The flag supplies the scheme's default when the URL names no port; if the parser knows none,
  // -1 stays.
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) p.port = std::atoi(port);
  curl_free(port);
  p.path = get_part(u.h, CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  return p;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = split_url(a), pb = split_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

}  // namespace platform::http
