#pragma once
// Failures on the portal side: ZavuzuError (a code and a message) and the value-or-error type that
// every portal operation answers.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zavuzu {

/// The family of a failure, in this order (0 to 4).
enum class ZavuzuErrorCode { not_configured, captcha_required, invalid_credentials, network, unexpected_response };

/// The serialised form of a code ("not_configured", ...).
std::string_view code_name(ZavuzuErrorCode code);

/// One failure: a code and the message shown to the user.
struct ZavuzuError {
  ZavuzuErrorCode code;
  std::string message;

  /// Builds an error from a code and a text.
  static ZavuzuError make(ZavuzuErrorCode code, std::string message) { return ZavuzuError{code, std::move(message)}; }
};

/// A value of T or a ZavuzuError; Result<void> for success without a value.
template <class T>
using Result = base::Result<T, ZavuzuError>;

}  // namespace zavuzu
