#pragma once
// HTTP statuses: their class, and their standard text form (the number and its registered reason phrase).

#include <string>
#include <string_view>

namespace platform::http {

/// True for a 2xx status: the server did what was asked.
inline bool is_success(int status) { return status >= 200 && status <= 299; }
/// The registered reason phrase of a status ("Service Unavailable"), or empty when it has none.
std::string_view reason_phrase(int status);
/// "503 Service Unavailable"; "599 <unknown status code>" for a number without a phrase.
std::string status_text(int status);

}  // namespace platform::http
