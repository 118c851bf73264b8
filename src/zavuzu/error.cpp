/*
 * Maps a failure code to its fixed text through a switch without a default, so a value outside the
 * enumeration falls through to "unexpected_response".
 */
#include "src/zavuzu/error.h"

namespace zavuzu {

std::string_view code_name(ZavuzuErrorCode code) {
  switch (code) {
    case ZavuzuErrorCode::not_configured: return "not_configured";
    case ZavuzuErrorCode::captcha_required: return "captcha_required";
    case ZavuzuErrorCode::invalid_credentials: return "invalid_credentials";
    case ZavuzuErrorCode::network: return "network";
    case ZavuzuErrorCode::unexpected_response: return "unexpected_response";
  }
  return "unexpected_response";
}

}  // namespace zavuzu
