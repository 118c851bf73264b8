/*
 * Parses the page address and tests it against the framework's own address, the configured front
 * end and the custom schemes in turn; without a match the origin stays remote.
 */
#include "framework/origin.h"

namespace framework {

CallOrigin classify_origin(std::string_view page_url, const platform::url::Url& frontend, const std::vector<std::string>& custom_schemes) {
  CallOrigin origin;
  origin.url = std::string(page_url);
  auto url = platform::url::parse(page_url, platform::url::Reading::decision);
  if (!url) return origin;  // unparsable: remote, and no remote pattern will match it
  if (url->scheme == kOwnScheme && url->host == "localhost") {
    origin.local = true;
  } else if (url->same_origin(frontend)) {
    origin.local = true;
  } else {
    for (const auto& scheme : custom_schemes) {
      // The scheme alone decides here; host and port are not compared.
      if (url->scheme == scheme) origin.local = true;
    }
  }
  return origin;
}

}  // namespace framework
