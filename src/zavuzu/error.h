#pragma once
// Failures on the portal side: ZavuzuError (a code and a message) and the value-or-error type that
// every portal operation answers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zavuzu {

/// The family of a failure, in this order (0 to 4).
enum class ZavuzuErrorCode { not_configured, captcha_required, invalid_credentials, network, unexpected_response };

/// The serialised form of a code ("not_configured", ...).
std::string_view code_name(ZavuzuErrorCode code);
/// The variant name of a code ("NotConfigured", ...), for the diagnostic form.
std::string_view code_variant_name(ZavuzuErrorCode code);

/// One failure: a code and the message shown to the user.
struct ZavuzuError {
  ZavuzuErrorCode code;
  std::string message;

  /// Builds an error from a code and a text.
  static ZavuzuError make(ZavuzuErrorCode code, std::string message) { return ZavuzuError{code, std::move(message)}; }
  /// The diagnostic form: ZavuzuError { code: Network, message: "..." }.
  std::string diagnostic() const;
};

/// A value of T or a ZavuzuError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ZavuzuError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ZavuzuError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ZavuzuError> v_;
};

/// Success without a value, or a ZavuzuError.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(ZavuzuError e) : error_(std::move(e)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const ZavuzuError& error() const { return *error_; }

 private:
  std::optional<ZavuzuError> error_;
};

}  // namespace zavuzu
