#include "framework/url_pattern.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "platform/url/url.h"

using base::Result;
using base::err;

namespace framework {
namespace {

/// One run of a component pattern: literal text, or the "*" wildcard.
struct Piece {
  bool wildcard = false;
  std::string literal;
};

/// A component pattern as a sequence of literal runs and wildcards.
using Component = std::vector<Piece>;

/// The default port of a special scheme as text, or empty.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

/// Percent-encodes the bytes a URL parser would never leave raw in a path, query or fragment.
void append_encoded(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
    base::append_percent_encoded(out, u);
  } else {
    out += c;
  }
}

/// How the literal text of a component is canonicalised before matching.
enum class Canon { lower, keep, encode };

/// Compiles one component's pattern text: "*" is a wildcard, "\" escapes the next character. The
/// group syntax of the standard (named groups, regular-expression groups, braces, modifiers) is not
/// supported and is refused rather than read as literal text.
Result<Component> compile_component(std::string_view text, Canon canon, std::string_view name) {
  Component out;
  auto literal = [&](char c) {
    if (out.empty() || out.back().wildcard) out.push_back(Piece{});
    switch (canon) {
      case Canon::lower: out.back().literal += base::ascii_lower(c); break;
      case Canon::keep: out.back().literal += c; break;
      case Canon::encode: append_encoded(out.back().literal, c); break;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return err("invalid URL pattern: trailing escape in the " + std::string(name));
      literal(text[++i]);
    } else if (c == '*') {
      if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '+'))
        return err("unsupported URL pattern syntax in the " + std::string(name) + ": modifier after \"*\"");
      if (out.empty() || !out.back().wildcard) out.push_back(Piece{true, {}});
    } else if (c == '(' || c == ')' || c == '{' || c == '}') {
      return err("unsupported URL pattern syntax in the " + std::string(name) + ": '" + std::string(1, c) + "'");
    } else if (c == ':' && i + 1 < text.size() &&
               (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_')) {
      return err("unsupported URL pattern syntax in the " + std::string(name) + ": named group");
    } else {
      literal(c);
    }
  }
  return out;
}

/// Whether `value` matches the component (wildcards match any run of characters, "/" included).
bool match_component(const Component& pattern, std::string_view value) {
  // Literal runs between wildcards are found leftmost; anchored at both ends.
  if (pattern.empty()) return value.empty();
  std::size_t pos = 0;
  std::size_t first = 0;
  std::size_t last = pattern.size();
  if (!pattern.front().wildcard) {
    const std::string& lit = pattern.front().literal;
    if (value.substr(0, lit.size()) != lit) return false;
    pos = lit.size();
    first = 1;
    if (pattern.size() == 1) return pos == value.size();
  }
  std::size_t end = value.size();
  if (!pattern.back().wildcard) {
    const std::string& lit = pattern.back().literal;
    if (lit.size() > end - pos) return false;
    if (value.substr(end - lit.size()) != lit) return false;
    end -= lit.size();
    last = pattern.size() - 1;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (pattern[i].wildcard) continue;
    const std::string& lit = pattern[i].literal;
    const std::size_t found = value.substr(0, end).find(lit, pos);
    if (found == std::string_view::npos) return false;
    pos = found + lit.size();
  }
  return pos <= end;
}

/// The text of each component as written in the pattern; absent ones stay unset.
struct Parts {
  std::string protocol;
  std::optional<std::string> username, password, hostname, port, pathname, search, hash;
};

/// Finds the first of `stops` in text from `from`, skipping escaped characters.
std::size_t find_unescaped(std::string_view text, std::string_view stops, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (stops.find(text[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

/// Splits a constructor string ("scheme://user:pass@host:port/path?search#hash") into components.
Result<Parts> split(std::string_view text) {
  Parts parts;
  const std::size_t colon = find_unescaped(text, ":/?#", 0);
  if (colon == std::string_view::npos || text[colon] != ':' || colon == 0)
    return err("invalid URL pattern: no scheme in \"" + std::string(text) + "\"");
  parts.protocol = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  const std::size_t hash_at = find_unescaped(rest, "#", 0);
  if (hash_at != std::string_view::npos) {
    parts.hash = std::string(rest.substr(hash_at + 1));
    rest = rest.substr(0, hash_at);
  }
  // A "?" right after a "*" would be a modifier in the standard; compile_component refuses it, so
  // any other "?" starts the search.
  std::size_t query_at = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == '?' && !(i > 0 && rest[i - 1] == '*')) {
      query_at = i;
      break;
    }
  }
  if (query_at != std::string_view::npos) {
    parts.search = std::string(rest.substr(query_at + 1));
    rest = rest.substr(0, query_at);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = find_unescaped(rest, "/", 0);
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const std::size_t sep = find_unescaped(userinfo, ":", 0);
      parts.username = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos) parts.password = std::string(userinfo.substr(sep + 1));
    }
    std::size_t port_sep = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return err("invalid URL pattern: unclosed IPv6 address");
      parts.hostname = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return err("invalid URL pattern: text after the IPv6 address");
        port_sep = close + 1;
      }
    } else {
      port_sep = find_unescaped(authority, ":", 0);
      parts.hostname = std::string(authority.substr(0, port_sep));
    }
    if (port_sep != std::string_view::npos) parts.port = std::string(authority.substr(port_sep + 1));
    if (parts.hostname->empty() && platform::url::special_scheme(base::ascii_lowercase(parts.protocol)))
      return err("invalid URL pattern: no host in \"" + std::string(text) + "\"");
  }
  parts.pathname = std::string(rest);
  return parts;
}

}  // namespace

/// Every component of a compiled pattern.
struct UrlPattern::Compiled {
  std::string text;
  std::string scheme;  // the literal protocol, lower case; empty when it has a wildcard
  Component protocol, username, password, hostname, port, pathname, search, hash;
};

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto parts = split(text);
  if (!parts) return err(parts.error());
  auto compiled = std::make_shared<Compiled>();
  compiled->text = std::string(text);

  auto component = [&](Component& out, const std::optional<std::string>& value, Canon canon, std::string_view name,
                       bool empty_is_any) -> Result<void> {
    const std::string t = value && !(empty_is_any && value->empty()) ? *value : std::string("*");
    auto c = compile_component(t, canon, name);
    if (!c) return err(c.error());
    out = std::move(*c);
    return {};
  };

  for (char c : parts->protocol)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '*' || c == '\\'))
      return err("invalid URL pattern: bad scheme \"" + parts->protocol + "\"");
  if (auto r = component(compiled->protocol, parts->protocol, Canon::lower, "protocol", false); !r) return err(r.error());
  if (compiled->protocol.size() == 1 && !compiled->protocol[0].wildcard) compiled->scheme = compiled->protocol[0].literal;

  if (auto r = component(compiled->username, parts->username, Canon::keep, "username", true); !r) return err(r.error());
  if (auto r = component(compiled->password, parts->password, Canon::keep, "password", true); !r) return err(r.error());
  // A pattern without an authority ("mailto:*") matches URLs without a host.
  const std::optional<std::string> host = parts->hostname ? parts->hostname : std::optional<std::string>("");
  for (char c : *host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || std::string_view(" #%/<>?@\\^|[]").find(c) != std::string_view::npos)
      return err("invalid URL pattern: bad host \"" + *host + "\"");
  }
  if (auto r = component(compiled->hostname, host, Canon::lower, "hostname", false); !r) return err(r.error());

  // A missing port matches the scheme's default port only; a port equal to the default is written
  // the same way as a missing one.
  std::string port = parts->port.value_or("");
  if (!compiled->scheme.empty() && port == default_port(compiled->scheme)) port.clear();
  for (char c : port)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '*'))
      return err("invalid URL pattern: bad port \"" + port + "\"");
  if (auto r = component(compiled->port, port, Canon::keep, "port", false); !r) return err(r.error());

  std::optional<std::string> path = parts->pathname;
  if (path && *path == "/") path.reset();
  if (auto r = component(compiled->pathname, path, Canon::encode, "pathname", true); !r) return err(r.error());
  if (auto r = component(compiled->search, parts->search, Canon::encode, "search", true); !r) return err(r.error());
  if (auto r = component(compiled->hash, parts->hash, Canon::encode, "hash", true); !r) return err(r.error());

  UrlPattern pattern;
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
  const auto url = platform::url::parse(text, platform::url::Reading::decision);
  return url && matches(*url);
}

bool UrlPattern::matches(const platform::url::Url& url) const {
  if (!compiled_) return false;
  const Compiled& c = *compiled_;
  std::string port = url.port >= 0 ? std::to_string(url.port) : std::string();
  if (port == default_port(url.scheme)) port.clear();
  const std::string_view path = url.path.empty() && platform::url::special_scheme(url.scheme) ? std::string_view("/") : url.path;
  return match_component(c.protocol, url.scheme) && match_component(c.username, url.username) &&
         match_component(c.password, url.password) && match_component(c.hostname, url.host) &&
         match_component(c.port, port) && match_component(c.pathname, path) &&
         match_component(c.search, url.query) && match_component(c.hash, url.fragment);
}

const std::string& UrlPattern::text() const {
  static const std::string empty;
  return compiled_ ? compiled_->text : empty;
}

}  // namespace framework
