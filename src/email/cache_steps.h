#pragma once
// Helpers shared by the cache's statement code: early return of a failed step.

#include "base/result.h"

/// Returns the error of a failed Result from the enclosing function.
#define EMAIL_TRY(expr)                                                      \
  do {                                                                       \
    auto&& email_try_result_ = (expr);                                       \
    if (!email_try_result_.ok()) return ::base::err(email_try_result_.error()); \
  } while (0)

#define EMAIL_CONCAT_INNER_(a, b) a##b
#define EMAIL_CONCAT_(a, b) EMAIL_CONCAT_INNER_(a, b)

/// Declares `var` from the value of a Result, or returns its error from the enclosing function.
#define EMAIL_TRY_ASSIGN(var, expr) EMAIL_TRY_ASSIGN_IMPL_(var, expr, EMAIL_CONCAT_(email_try_value_, __LINE__))
#define EMAIL_TRY_ASSIGN_IMPL_(var, expr, tmp)                   \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::base::err(tmp.error());           \
  var = std::move(tmp.value())
