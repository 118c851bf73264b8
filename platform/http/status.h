#pragma once
// The standard text form of an HTTP status: the number and its registered reason phrase.

#include <string>
#include <string_view>

namespace platform::http {

/// The registered reason phrase of a status ("Service Unavailable"), or empty when it has none.
std::string_view reason_phrase(int status);
/// "503 Service Unavailable"; "599 <unknown status code>" for a number without a phrase.
std::string status_text(int status);

}  // namespace platform::http
