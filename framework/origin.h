#pragma once
// The origin decision of the bridge: local content or a remote page.

#include <string>
#include <string_view>
#include <vector>

#include "framework/permissions.h"
#include "platform/url/url.h"

namespace framework {

/// The scheme of the framework's own address for content it serves itself (host "localhost").
inline constexpr std::string_view kOwnScheme = "quendra";

/// Local content when the page has the framework's own scheme and host, or the scheme, host and
/// port of the configured front-end address (any path), or a registered custom scheme; else remote.
CallOrigin classify_origin(std::string_view page_url, const platform::url::Url& frontend,
                           const std::vector<std::string>& custom_schemes = {});

}  // namespace framework
