#include "platform/url/url.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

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

/// The dot segment ("." or "..") a path segment stands for, a dot also spelt "%2e" in either case,
/// as browsers read it; empty for any other segment.
std::string_view dot_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 6) return {};
  const std::string lower = base::ascii_lowercase(segment);
  if (lower == "." || lower == "%2e") return ".";
  if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") return "..";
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
      if (const auto dots = dot_segment(s.substr(i, end - i)); !dots.empty()) {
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

/// The value of one part of an IPv4 address, in decimal, in octal ("0" first) or in hexadecimal
/// ("0x" first; "0x" alone is 0), held at 2^32 when it is larger; none when the part is empty or
/// holds a character that is no digit of its base.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  constexpr std::uint64_t kBeyond = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = base::hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kBeyond);
  }
  return value;
}

/// What a host (in ASCII and lower case) is as browsers read it: a host whose last label is a
/// number ("127.1", "0x7f.0.0.1", "2130706433", "1.2.3.4.") is an IPv4 address, given back in
/// dotted decimal, or an error when it is no address ("1.2.3.256", "app.1"); any other host is a
/// name, given back empty.
base::Result<std::string> ipv4_host(std::string_view host) {
  // One trailing "." ends the last label rather than starting an empty one.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  const std::string_view last = host.substr(host.rfind('.') + 1);
  const bool decimal = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!decimal && !ipv4_number(last)) return std::string();
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  for (std::size_t start = 0;; ++count) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const auto value = ipv4_number(host.substr(start, dot - start));
    if (count == 4 || !value) return curl_error(CURLUE_BAD_HOSTNAME);
    parts[count] = *value;
    if (dot == host.size()) break;
    start = dot + 1;
  }
  // The last part fills the bytes the others leave: "127.1" is 127.0.0.1.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i] > 255) return curl_error(CURLUE_BAD_HOSTNAME);
    address = address << 8 | parts[i];
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(4 - count);
  if (parts[count] >> last_bits != 0) return curl_error(CURLUE_BAD_HOSTNAME);
  address = address << last_bits | parts[count];
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
         std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

/// Writes the host in ASCII and lower case and an IPv4 address in dotted decimal, and leaves out a
/// port that is the default of http or https, as browsers write URLs. A host is read after its
/// escapes are decoded; one that is not well-formed, shortest-form UTF-8 is refused before anything
/// takes it for a name.
base::Result<void> to_normal_form(CURLU* h) {
  const std::string given = get_part(h, CURLUPART_HOST);
  std::string host = given;
  const bool bracketed = !host.empty() && host.front() == '[';  // an IPv6 address, which libcurl checks
  if (!host.empty() && !bracketed) {
    if (!base::is_utf8(host)) return curl_error(CURLUE_BAD_HOSTNAME);
    if (g_hostname_is_non_ascii(host.c_str())) {
      gchar* ascii = g_hostname_to_ascii(host.c_str());
      if (!ascii) return curl_error(CURLUE_BAD_HOSTNAME);
      host = ascii;
      g_free(ascii);
    }
  }
  for (char& c : host) c = base::ascii_lower(c);
  if (!host.empty() && !bracketed) {
    auto address = ipv4_host(host);
    // Only hosts of special schemes are names or addresses; another scheme's host that ends in a
    // number but is no address stays as written.
    if (!address && special_scheme(get_part(h, CURLUPART_SCHEME))) return base::err(address.error());
    if (address && !address->empty()) host = std::move(*address);
  }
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
  // libcurl writes a file URL without its query, and "file:///" as "file://(nil)"; it is written
  // here as any other URL is, with the empty host libcurl leaves it. libcurl reads some file URLs
  // (a drive letter followed by a query, no path) apart from the form they are written in: a file
  // URL is taken only when its written form reads back as itself.
  if (url.scheme == "file") {
    url.text = "file://" + url.path;
    if (!url.query.empty()) url.text += "?" + url.query;
    if (!url.fragment.empty()) url.text += "#" + url.fragment;
    Handle again;
    if (curl_url_set(again.h, CURLUPART_URL, url.text.c_str(), 0) != CURLUE_OK ||
        get_part(again.h, CURLUPART_PATH) != url.path || get_part(again.h, CURLUPART_QUERY) != url.query ||
        get_part(again.h, CURLUPART_FRAGMENT) != url.fragment)
      return curl_error(CURLUE_BAD_FILE_URL);
  }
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

/// The reference without the blanks and controls around it and without tabs and line breaks
/// anywhere, as browsers read an address they are given.
std::string without_blanks(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

/// A "/", or a "\", which requests read as "/".
bool is_slash(char c) { return c == '/' || c == '\\'; }

/// The text after the slashes that begin it (at most `most` of them).
std::string_view after_slashes(std::string_view text, std::size_t most = std::string_view::npos) {
  std::size_t n = 0;
  while (n < text.size() && n < most && is_slash(text[n])) ++n;
  return text.substr(n);
}

/// "scheme://" and the authority written after the slashes of `rest`: every slash for the special
/// schemes but file, two for the others, as browsers read "//" in a reference.
std::string with_authority(std::string_view scheme, std::string_view rest) {
  const bool any_slashes = special_scheme(scheme) && scheme != "file";
  return std::string(scheme) + "://" + std::string(after_slashes(rest, any_slashes ? std::string_view::npos : 2));
}

/// The absolute address a reference names against a base in normal form, as the WHATWG URL
/// standard reads a reference given a base: parsing it gives the resolved URL. The base's fragment
/// never stays; a reference of a query or a fragment only keeps the base's path (and with a
/// fragment its query); a path is resolved from the root or from the base's last "/" on, dot
/// segments (also spelt "%2e") taken out and never above the root.
std::string absolute_reference(const Url& base, std::string_view reference) {
  std::string_view rest = reference;
  if (const std::string scheme = leading_scheme(reference); !scheme.empty()) {
    rest.remove_prefix(scheme.size() + 1);
    // A scheme of its own names another address, but the base's own special scheme without "//"
    // names one relative to the base ("http:g").
    if (!special_scheme(scheme)) return std::string(reference);
    if (scheme == "file" && base.scheme != "file") {
      const std::string_view path = after_slashes(rest, 2);
      return (rest.size() - path.size() == 2 ? "file://" : "file:///") + std::string(path);
    }
    if (scheme != base.scheme) return with_authority(scheme, rest);
  }
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return with_authority(base.scheme, rest);

  // The base in normal form: everything before the path, the path, and the query with its "?".
  const std::string_view text = base.text;
  const std::size_t path_at = std::min(text.find('/', text.find("://") + 3), text.size());
  const std::size_t query_at = std::min(text.find_first_of("?#", path_at), text.size());
  const std::size_t fragment_at = std::min(text.find('#', query_at), text.size());
  const std::string_view base_path = text.substr(path_at, query_at - path_at);
  const std::string_view base_query = text.substr(query_at, fragment_at - query_at);

  std::string out(text.substr(0, path_at));
  if (rest.empty() || rest.front() == '#') return out.append(base_path).append(base_query).append(rest);
  if (rest.front() == '?') return out.append(base_path).append(rest);

  std::vector<std::string_view> segments;
  if (is_slash(rest.front())) {
    rest.remove_prefix(1);
  } else {
    // The base's directory: its segments but the last.
    for (std::size_t start = 1; start <= base_path.size();) {
      const std::size_t end = std::min(base_path.find('/', start), base_path.size());
      segments.push_back(base_path.substr(start, end - start));
      start = end + 1;
    }
    if (!segments.empty()) segments.pop_back();
  }
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, path_end);
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < path.size() && !is_slash(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    const std::string_view dots = dot_segment(segment);
    if (dots == ".." && !segments.empty()) segments.pop_back();
    // A "." or ".." at the end leaves the path ending in "/".
    if (dots.empty()) {
      segments.push_back(segment);
    } else if (last) {
      segments.emplace_back();
    }
    if (last) break;
    start = end + 1;
  }
  for (const std::string_view segment : segments) out.append("/").append(segment);
  return out.append(rest.substr(path_end));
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
  auto base_url = parse(base, Reading::request);
  if (!base_url) return base_url;
  auto url = parse(absolute_reference(*base_url, without_blanks(reference)), Reading::request);
  if (url) mark_query_and_fragment(*url, url->text);
  return url;
}

}  // namespace platform::url
