#pragma once
// Helpers shared by the cache's statement code: early return of a failed step, and the form in
// which vanished rows are looked up (shared by the schema's index and the query it serves).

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

namespace email::cache {

/// The form of a stored Message-ID that the vanished rows are looked up by: without the white space
/// (every Unicode White_Space character) and angle brackets at either end, compared without ASCII
/// case. It loosens what recognising a returning message asks, so every row that recognition could
/// match is among those it finds; the index of the vanished rows is built on this very expression.
#define EMAIL_VANISHED_ID_TRIM                                                                              \
  "char(9, 10, 11, 12, 13, 32, 60, 62, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, "  \
  "8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)"
inline constexpr const char* kVanishedIdKey = "trim(message_id, " EMAIL_VANISHED_ID_TRIM ") COLLATE NOCASE";

/// The vanished rows of an account (?1) whose Message-ID has the looked-up form of ?2.
inline constexpr const char* kVanishedByIdQuery =
    "SELECT provider_message_id, message_id, sender FROM messages WHERE account_id = ?1 AND vanished = 1 AND "
    "trim(message_id, " EMAIL_VANISHED_ID_TRIM ") = trim(?2, " EMAIL_VANISHED_ID_TRIM ") COLLATE NOCASE";
#undef EMAIL_VANISHED_ID_TRIM

}  // namespace email::cache
