#pragma once
// A value or an error: how every command and framework operation reports failure. The error is a
// text unless a caller names another type (the portal client's code and message).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

/// Marks an error text when building a Result.
struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

namespace detail {

/// What builds the error side of a Result: an Error for a text (so that a text never converts to
/// a failure by accident), the error type itself otherwise.
template <class E>
using ErrorArgument = std::conditional_t<std::is_same_v<E, std::string>, Error, E>;

inline std::string take_error(Error&& e) { return std::move(e.text); }
template <class E>
E take_error(E&& e) {
  return std::move(e);
}

}  // namespace detail

/// Either a value of T or an error of E; never both.
template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(detail::ErrorArgument<E> e) : v_(std::in_place_index<1>, detail::take_error(std::move(e))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

/// Success without a value, or an error of E.
template <class E>
class Result<void, E> {
 public:
  Result() = default;
  Result(detail::ErrorArgument<E> e) : error_(detail::take_error(std::move(e))) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace base
