#include "platform/url/url.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/hex.h"

namespace platform::url {
namespace {

/// A libcurl URL handle, released when it goes out of scope.
struct Handle {
  CURLU* h = curl_url();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { curl_url_cleanup(h); }
};

base::Error curl_error(CURLUcode rc) { return base::err(curl_url_strerror(rc)); }

/// The scheme the text begins with (a letter, then letters, digits, "+", "-" or ".", then ":"), in
/// lower case; empty when it begins with none.
std::string leading_scheme(std::string_view text) {
  std::string scheme;
  for (const char c : text) {
    if (c == ':') return scheme.empty() ? std::string() : scheme;
    const bool letter = base::is_ascii_letter(c);
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (scheme.empty() || !other)) return {};
    scheme += base::ascii_lower(c);
  }
  return {};
}

/// Whether a "\" stands before the query or fragment of a URL with a special scheme.
bool backslash_before_query(std::string_view text) {
  return text.substr(0, text.find_first_of("?#")).find('\\') != std::string_view::npos;
}

/// Whether the part after "scheme:" begins with "//" and a non-empty authority.
bool has_authority(std::string_view rest) {
  return rest.size() > 2 && rest.substr(0, 2) == "//" && rest.find_first_of("/?#", 2) != 2;
}

/// The dot segment ("." or "..") a path segment stands for when it spells a dot as "%2e", as
/// browsers read it; empty for any other segment.
std::string_view encoded_dot_segment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos || segment.size() > 6) return {};
  const std::string lower = base::ascii_lowercase(segment);
  if (lower == "%2e") return ".";
  if (lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") return "..";
  return {};
}

/// Writes bytes that may not stand raw in a URL as %XX, by the sets browsers use: in the path (and
/// what comes before it) also "`{}", in the query also "'", in the fragment also "`". A path segment
/// that spells a dot segment with "%2e" is written with dots, so that it is resolved. With
/// `backslash_is_slash`, a "\" before the query or fragment is written as "/".
std::string pre_encode(std::string_view s, bool backslash_is_slash) {
  enum class Part { path, query, fragment } part = Part::path;
  std::string out;
  out.reserve(s.size());
  bool segment_start = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (segment_start) {
      segment_start = false;
      const std::size_t end = std::min(s.find_first_of(backslash_is_slash ? "/\\?#" : "/?#", i), s.size());
      if (const auto dots = encoded_dot_segment(s.substr(i, end - i)); !dots.empty()) {
        out += dots;
        i = end - 1;
        continue;
      }
    }
    if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
    } else if (c == '?' && part == Part::path) {
      part = Part::query;
    } else if (c == '\\' && part == Part::path && backslash_is_slash) {
      c = '/';
    }
    if (c == '/' && part == Part::path) segment_start = true;
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (part == Part::path) encode = encode || c == '`' || c == '{' || c == '}';
    if (part == Part::query) encode = encode || c == '\'';
    if (part == Part::fragment) encode = encode || c == '`';
    if (encode) {
      base::append_percent_encoded(out, c);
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

/// Writes the host in ASCII and lower case, and leaves out a port that is the default of http or
/// https, as browsers write URLs.
base::Result<void> to_normal_form(CURLU* h) {
  const std::string given = get_part(h, CURLUPART_HOST);
  std::string host = given;
  if (g_hostname_is_non_ascii(host.c_str())) {
    gchar* ascii = g_hostname_to_ascii(host.c_str());
    if (!ascii) return curl_error(CURLUE_BAD_HOSTNAME);
    host = ascii;
    g_free(ascii);
  }
  for (char& c : host) c = base::ascii_lower(c);
  if (host != given) {
    if (const CURLUcode rc = curl_url_set(h, CURLUPART_HOST, host.c_str(), 0); rc != CURLUE_OK) return curl_error(rc);
  }
  const std::string scheme = get_part(h, CURLUPART_SCHEME), port = get_part(h, CURLUPART_PORT);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
    curl_url_set(h, CURLUPART_PORT, nullptr, 0);
  return {};
}

/// Sets whether the text holds a "?" before its fragment, and a "#".
void mark_query_and_fragment(Url& url, std::string_view text) {
  const std::size_t mark = text.find_first_of("?#");
  url.has_query = mark != std::string_view::npos && text[mark] == '?';
  url.has_fragment = text.find('#') != std::string_view::npos;
}

/// The URL the handle holds, in normal form.
base::Result<Url> read(CURLU* h) {
  if (auto normal = to_normal_form(h); !normal) return base::err(normal.error());
  Url url;
  char* text = nullptr;
  if (const CURLUcode rc = curl_url_get(h, CURLUPART_URL, &text, 0); rc != CURLUE_OK) return curl_error(rc);
  url.text = text;
  curl_free(text);
  url.scheme = get_part(h, CURLUPART_SCHEME);
  url.username = get_part(h, CURLUPART_USER);
  url.password = get_part(h, CURLUPART_PASSWORD);
  url.host = get_part(h, CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
    if (const std::string zone = get_part(h, CURLUPART_ZONEID); !zone.empty()) url.host += "%" + zone;
  }
  if (const std::string port = get_part(h, CURLUPART_PORT); !port.empty()) url.port = std::atoi(port.c_str());
  url.path = get_part(h, CURLUPART_PATH);
  url.query = get_part(h, CURLUPART_QUERY);
  url.fragment = get_part(h, CURLUPART_FRAGMENT);
  return url;
}

/// A URL without an authority ("about:blank", "mailto:a@b.pt") or with an empty one
/// ("myscheme:///x"), of a scheme that is not special: an empty host and the path as written.
Url without_authority(const std::string& scheme, std::string_view text) {
  std::string_view rest = text.substr(scheme.size() + 1);
  Url url;
  url.scheme = scheme;
  url.text = scheme + ":";
  if (rest.substr(0, 2) == "//") {
    url.text += "//";
    rest.remove_prefix(2);
  }
  const std::string encoded = pre_encode(rest, false);
  url.text += encoded;
  const std::string_view e = encoded;
  const std::size_t mark = e.find_first_of("?#");
  url.path = std::string(e.substr(0, mark));
  mark_query_and_fragment(url, e);
  const std::size_t hash = e.find('#');
  if (url.has_query) url.query = std::string(e.substr(mark + 1, hash == std::string_view::npos ? e.npos : hash - mark - 1));
  if (url.has_fragment) url.fragment = std::string(e.substr(hash + 1));
  return url;
}

}  // namespace

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

int Url::effective_port() const {
  if (port >= 0) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

base::Result<Url> parse(std::string_view text, Reading reading) {
  if (reading == Reading::decision) {
    const std::string scheme = leading_scheme(text);
    if (scheme.empty()) return curl_error(CURLUE_BAD_SCHEME);
    const std::string_view rest = text.substr(scheme.size() + 1);
    if (special_scheme(scheme)) {
      if (backslash_before_query(text)) return base::err("a \"\\\" before the query of a URL is read apart by browsers");
      if (scheme != "file" && !has_authority(rest)) return base::err("a URL without \"//\" and a host is read apart by browsers");
    } else if (!has_authority(rest)) {
      return without_authority(scheme, text);
    }
  }
  const std::string encoded = pre_encode(text, reading == Reading::request);
  Handle u;
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return curl_error(rc);
  auto url = read(u.h);
  if (url) mark_query_and_fragment(*url, std::string_view(encoded).substr(std::min(encoded.find(':'), encoded.size())));
  return url;
}

base::Result<Url> resolve(std::string_view base, std::string_view reference) {
  Handle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(base, true).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return curl_error(rc);
  rc = curl_url_set(u.h, CURLUPART_URL, pre_encode(reference, true).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return curl_error(rc);
  auto url = read(u.h);
  if (url) mark_query_and_fragment(*url, url->text);
  return url;
}

}  // namespace platform::url
