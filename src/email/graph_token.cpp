/*
 * Turns token answers into Graph secrets that carry an absolute expiry time, and renews such a
 * secret once its access token is close to that time. Callers enter through fresh_access, which
 * runs ensure_fresh and then access_of. Nothing is stored here: a renewed secret exists only in
 * the returned value, possibly with a new refresh token.
 */
#include "src/email/graph_token.h"

#include <limits>

#include "base/hex.h"

namespace email::graph {

std::string urlencoding(std::string_view text) {
  std::string out;
  // Worst case: each byte becomes three, as a blank becomes "%20".
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      base::append_percent_encoded(out, c);
    }
  }
  return out;
}

std::int64_t expiry_after(std::int64_t now, std::int64_t seconds) {
  std::int64_t out;
  // A sum overflows only when both operands share a sign, so the sign of seconds alone tells which
  // limit was passed.
  if (__builtin_add_overflow(now, seconds, &out))
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

EmailSecret secret_from_token(const Settings& settings, TokenResponse token) {
  secrets::GraphSecret s;
  s.refresh_token = token.refresh_token.value_or("");
  s.access_token = std::move(token.access_token);
  s.expires_at = expiry_after(settings.now_secs(), token.expires_in);
  return s;
}

base::Result<std::string> access_of(const EmailSecret& secret) {
  const auto* g = std::get_if<secrets::GraphSecret>(&secret);
  if (!g) return base::err(kNotGraph);
  return g->access_token;
}

base::Result<EmailSecret> ensure_fresh(const Settings& settings, EmailSecret secret) {
  auto* g = std::get_if<secrets::GraphSecret>(&secret);
  if (!g) return secret;
  // With the clock at 1000, an expiry of 1061 is returned as is, while 1060 is renewed.
  if (g->expires_at > expiry_after(settings.now_secs(), kRefreshMargin)) return secret;
  const std::string form = "client_id=" + settings.client_id + "&grant_type=refresh_token&refresh_token=" +
                           urlencoding(g->refresh_token) + "&scope=" + urlencoding(settings.scope);
  auto token = token_request(settings, form);
  if (!token.ok()) return base::err(token.error());
  secrets::GraphSecret renewed;
  renewed.refresh_token = token->refresh_token ? std::move(*token->refresh_token) : std::move(g->refresh_token);
  renewed.access_token = std::move(token->access_token);
  // The clock is read again because the request took time since the check above.
  renewed.expires_at = expiry_after(settings.now_secs(), token->expires_in);
  return EmailSecret(std::move(renewed));
}

base::Result<FreshAccess> fresh_access(const Settings& settings, const EmailSecret& secret) {
  auto fresh = ensure_fresh(settings, secret);
  if (!fresh.ok()) return base::err(fresh.error());
  // An IMAP secret passes ensure_fresh untouched and fails here with kNotGraph.
  auto token = access_of(*fresh);
  if (!token.ok()) return base::err(token.error());
  return FreshAccess{std::move(*fresh), std::move(*token)};
}

}  // namespace email::graph
