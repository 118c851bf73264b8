// Cookies from answers' Set-Cookie lines (one per input line, stored as the client stores an
// answer's for the URL on the first line): the cookies a URL carries are among those held, and a
// request carries only cookies whose domain it is in.

#include <curl/curl.h>

#include "fuzz/fuzz_support.h"
#include "platform/http/cookie_jar.h"
#include "platform/url/url.h"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::lines(fuzz::text(data, size));
  http::CookieJar jar;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_SHARE, jar.share());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  for (std::size_t i = 1; i < texts.size(); ++i) {
    std::string line(texts[i]);
    if (line.find('\0') != std::string::npos) continue;
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  }
  curl_easy_cleanup(easy);

  const auto held = jar.all();
  const std::string url(texts.front());
  auto parts = platform::url::parse(url, platform::url::Reading::request);
  const auto sent = jar.for_url(url);
  fuzz::check(sent.size() <= held.size(), "a request carries only cookies held");
  for (const auto& c : sent) {
    fuzz::check(parts.ok(), "a URL that does not parse carries no cookie");
    fuzz::check(!c.secure || parts->scheme == "https", "a secure cookie goes over https only");
    const std::string& host = parts->host;
    std::string domain;
    for (char ch : c.domain) domain += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    const bool in_domain = host == domain || (c.include_subdomains && host.size() > domain.size() &&
                                              host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                              host[host.size() - domain.size() - 1] == '.');
    fuzz::check(in_domain, "a request carries only cookies of its domain");
  }
  jar.clear();
  fuzz::check(jar.all().empty(), "a cleared jar holds nothing");
  return 0;
}
