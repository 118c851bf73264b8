/*
 * Keeps cookies inside a libcurl share handle and reads them back as Cookie values. The cookies
 * live only in that handle, so listing and clearing each make a short-lived easy handle, attach it
 * to the share and act through it. Listing turns libcurl's text lines into Cookie values and drops
 * expired ones; the lookup for a URL then filters that list by scheme, host and path. libcurl
 * calls back into the jar's mutexes around each access to the shared data, which lets transfers on
 * several threads use one jar.
 */
#include "platform/http/cookie_jar.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>

#include "base/ascii.h"
#include "platform/http/global.h"
#include "platform/url/url.h"

namespace platform::http {

namespace {

/// Splits one line of libcurl's cookie list (Netscape format, tab-separated) into a Cookie.
bool parse_cookie_line(std::string_view line, Cookie& out) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  // Five fields must each end in a tab; a shorter line is refused before `out` is touched. For
  // example, "#HttpOnly_.example.org", "TRUE", "/", "TRUE", "0", "sid", "abc" gives domain
  // example.org with subdomains, path "/", secure, expiry 0, name sid and value abc.
  while (f.size() < 5) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // The value may be missing; a tab inside it is not expected.
  std::size_t tab = line.find('\t', start);
  std::string_view name = tab == std::string_view::npos ? line.substr(start) : line.substr(start, tab - start);
  std::string_view value = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
  std::string_view domain = f[0];
  constexpr std::string_view http_only_prefix = "#HttpOnly_";
  // The marker goes first because the leading dot, if there is one, stands behind it.
  if (domain.substr(0, http_only_prefix.size()) == http_only_prefix) domain.remove_prefix(http_only_prefix.size());
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  out.domain = std::string(domain);
  out.include_subdomains = f[1] == "TRUE";
  out.path = std::string(f[2]);
  out.secure = f[3] == "TRUE";
  out.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  out.name = std::string(name);
  out.value = std::string(value);
  return true;
}

// Expects `host` in lower case, since only the cookie's domain is lowered here. For domain
// example.org (11 characters), a.example.org (13) matches because index 13-11-1=1 is a dot;
// badexample.org has "d" at index 2 and fails.
bool domain_matches(const Cookie& c, const std::string& host) {
  std::string domain = base::ascii_lowercase(c.domain);
  if (host == domain) return true;
  if (!c.include_subdomains) return false;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only at a segment border: "/docs" covers "/docs/a" but not "/docsold".
bool path_matches(const std::string& cookie_path, const std::string& request_path) {
  if (cookie_path.empty() || cookie_path == request_path) return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return cookie_path.back() == '/' || (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/');
}

}  // namespace

CookieJar::CookieJar() {
  // Must come before the first libcurl handle is made.
  ensure_global_init();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock_cb);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock_cb);
  // The callbacks get this address back as `user`, so the jar has to stay at one place in memory
  // while the share exists.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieJar::~CookieJar() {
  if (share_) curl_share_cleanup(share_);
}

void CookieJar::lock_cb(void*, int data, int, void* user) {
  static_assert(CURL_LOCK_DATA_LAST <= kLockKinds, "one lock per kind of shared data");
  // `data` picks the mutex. The unlock callback applies the same range test, so each lock taken
  // has its matching release.
  if (data >= 0 && data < kLockKinds) static_cast<CookieJar*>(user)->locks_[data].lock();
}

void CookieJar::unlock_cb(void*, int data, void* user) {
  if (data >= 0 && data < kLockKinds) static_cast<CookieJar*>(user)->locks_[data].unlock();
}

std::vector<Cookie> CookieJar::all() const {
  std::vector<Cookie> out;
  CURL* easy = curl_easy_init();
  if (!easy) return out;
  // Attaching the share makes this new handle see the jar's cookies instead of a set of its own.
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  struct curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (auto* p = list; p; p = p->next) {
      Cookie c;
      if (!parse_cookie_line(p->data, c)) continue;
      // Expiry 0 marks a session cookie and is kept; a cookie whose expiry equals the current
      // second is already out.
      if (c.expires != 0 && c.expires <= now) continue;
      out.push_back(std::move(c));
    }
    // The list belongs to the caller; the parsed cookies hold their own copies of the text.
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(easy);
  return out;
}

std::vector<Cookie> CookieJar::for_url(std::string_view url) const {
  std::vector<Cookie> out;
  // A URL that does not parse yields an empty list, just like one that no cookie matches.
  auto parts = platform::url::parse(url, platform::url::Reading::request);
  if (!parts) return out;
  for (auto& c : all()) {
    if (c.secure && parts->scheme != "https") continue;
    if (!domain_matches(c, parts->host)) continue;
    if (!path_matches(c.path, parts->path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

void CookieJar::clear() {
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // "ALL" is libcurl's command to erase all cookies; through the share it empties the jar for
  // every request using it.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(easy);
}

}  // namespace platform::http
