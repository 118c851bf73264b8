#include "platform/http/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace platform::http {

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

/// Writes bytes that may not stand raw in a URL as %XX.
std::string pre_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string get_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  std::string r;
  if (curl_url_get(h, part, &out, 0) == CURLUE_OK && out) r = out;
  curl_free(out);
  return r;
}

framework::Result<std::string> finish(CURLU* h) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return framework::err(curl_url_strerror(rc));
  std::string r = out;
  curl_free(out);
  return r;
}

}  // namespace

framework::Result<std::string> normalize_url(std::string_view url) {
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return framework::err(curl_url_strerror(rc));
  return finish(u.h);
}

framework::Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(base).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return framework::err(curl_url_strerror(rc));
  rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(reference).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return framework::err(curl_url_strerror(rc));
  return finish(u.h);
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, pre_encode(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts p;
  p.scheme = get_part(u.h, CURLUPART_SCHEME);
  p.host = get_part(u.h, CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  for (char& c : p.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  char* port = nullptr;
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
