#pragma once
// A value or an error text: how every command and framework operation reports failure.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

/// Marks an error text when building a Result.
struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

/// Either a value of T or an error text; never both.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

/// Success without a value, or an error text.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace base
