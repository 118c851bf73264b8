#pragma once
// Where the JSON parser gave up on a text it refused without naming the place: a number beyond
// a double's range (1e400, or an integer of more than 308 digits) stops it with an out_of_range
// fault that carries no position, unlike its syntax faults. Header-only, for readers that do not
// link the framework.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace framework {

/// The bytes the parser had read when it stopped on `text`'s first fault, counted as a syntax
/// fault's `byte` counts them; the text's size when it reads. Builds no value, so it costs one
/// pass over the text and no memory beyond the parser's own.
inline std::size_t json_fault_byte(std::string_view text) {
  struct Stop {
    std::size_t at;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
      at = position;
      return false;
    }
  } stop{text.size()};
  Json::sax_parse(text.begin(), text.end(), &stop, Json::input_format_t::json, true, false);
  return stop.at;
}

}  // namespace framework
