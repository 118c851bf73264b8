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

std::string_view code_variant_name(ZavuzuErrorCode code) {
  switch (code) {
    case ZavuzuErrorCode::not_configured: return "NotConfigured";
    case ZavuzuErrorCode::captcha_required: return "CaptchaRequired";
    case ZavuzuErrorCode::invalid_credentials: return "InvalidCredentials";
    case ZavuzuErrorCode::network: return "Network";
    case ZavuzuErrorCode::unexpected_response: return "UnexpectedResponse";
  }
  return "UnexpectedResponse";
}

std::string ZavuzuError::diagnostic() const {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "ZavuzuError { code: " + std::string(code_variant_name(code)) + ", message: \"" + escaped + "\" }";
}

}  // namespace zavuzu
