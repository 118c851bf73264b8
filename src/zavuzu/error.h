#pragma once
// Failures on the portal side.

#include <string>
#include <string_view>

namespace zavuzu {

enum class ZavuzuErrorCode { not_configured, captcha_required, invalid_credentials, network, unexpected_response };

/// The serialised form of a code ("not_configured", ...).
std::string_view code_name(ZavuzuErrorCode code);

/// One failure: a code and a message.
struct ZavuzuError {
  ZavuzuErrorCode code;
  std::string message;
};

}  // namespace zavuzu
