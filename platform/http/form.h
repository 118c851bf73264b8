#pragma once
// The application/x-www-form-urlencoded serialiser of the WHATWG URL standard.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

/// Encodes one name or value: a space becomes "+", every byte but ASCII letters, digits and
/// "*-._" becomes "%" and two upper-case hexadecimal digits.
std::string form_encode_component(std::string_view text);
/// Joins the pairs in their order as name=value&name=value.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace platform::http
