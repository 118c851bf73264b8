/*
 * Reads typed command arguments from a JSON object and reports failures as error results instead
 * of throwing. The free converters each check one JSON value; the Arguments methods pair a key
 * with a converter through read() or read_optional(), and the error text names the key and the
 * command. A reader only points at the JSON, so the call must outlive it and any options reader
 * made from it.
 */
#include "framework/arguments.h"

#include "framework/json_reader.h"
#include "framework/plugin.h"

namespace framework {

using base::Result;
using base::err;
using json_reader::invalid_type;

namespace arguments {
namespace {

// What a reader over no object reads its members from.
const Json kNoValue;

base::Error invalid_value(const Json& v, std::string_view kind) {
  return err("invalid value: " + json_reader::describe(v) + ", expected " + std::string(kind));
}

}  // namespace

Result<std::string> to_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> to_flag(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Callers must pass min <= 0 <= max: the unsigned branch tests only the upper bound. A fraction,
// or a float such as 3.0, matches neither branch and is refused as the wrong type.
Result<std::int64_t> to_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view kind) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast; otherwise 18446744073709551615 would turn into -1 and
    // could pass a signed range.
    if (u > static_cast<std::uint64_t>(max)) return invalid_value(v, kind);
    return static_cast<std::int64_t>(u);
  }
  // is_number_integer() is also true for unsigned values, so this test has to come second.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return invalid_value(v, kind);
    return n;
  }
  return err(invalid_type(v, kind));
}

Result<std::uint64_t> to_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A number stored as signed may still be non-negative, for example one built in code from an
  // int, so only values below zero are refused.
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return invalid_value(v, "u64");
    return v.get<std::uint64_t>();
  }
  return err(invalid_type(v, "u64"));
}

// Integers are accepted too, so 3 becomes 3.0; beyond 2^53 they may be rounded.
Result<double> to_f64(const Json& v) {
  if (!v.is_number()) return err(invalid_type(v, "f64"));
  return v.get<double>();
}

// The first element that is not a string fails the whole list; no partial result is returned.
Result<std::vector<std::string>> to_text_list(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> to_pair_list(const Json& v) {
  constexpr std::string_view pair = "a tuple of size 2";
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_array()) return err(invalid_type(e, pair));
    // The length is checked before e[0] and e[1] are read, since indexing a constant array out of
    // range is undefined. An element ["a"] fails here with length 1.
    if (e.size() != 2) return err(json_reader::invalid_length(e.size(), pair));
    if (!e[0].is_string()) return err(invalid_type(e[0], "a string"));
    if (!e[1].is_string()) return err(invalid_type(e[1], "a string"));
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

Result<std::vector<std::uint8_t>> to_byte_list(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The range check comes before the narrowing cast, so 256 is an error and does not wrap to 0.
    auto b = to_integer(e, 0, 255, "u8");
    if (!b) return err(b.error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

}  // namespace arguments

std::string argument_error(std::string_view key, std::string_view command, std::string_view why) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(why);
  return out;
}

// Anything but an object is replaced by the shared null value, where find() finds nothing, so
// every key then counts as absent.
Arguments::Arguments(std::string command, const Json& value, bool has_body)
    : command_(std::move(command)), value_(value.is_object() ? &value : &arguments::kNoValue), has_body_(has_body) {}

Arguments::Arguments(const InvokeCall& call) : Arguments(call.command, call.args, call.body.has_value()) {}

// Nested readers keep the outermost key: a mistake in `b` inside the options `a` is reported under
// `a`.
Arguments::Arguments(const Arguments& parent, std::string_view key, const Json& value)
    : command_(parent.command_),
      value_(value.is_object() ? &value : &arguments::kNoValue),
      options_key_(parent.options_key_ ? *parent.options_key_ : std::string(key)) {}

std::string Arguments::error(std::string_view key, std::string_view why) const {
  return argument_error(options_key_ ? std::string_view(*options_key_) : key, command_, why);
}

std::string Arguments::missing(std::string_view key) const {
  // A member of an options object is a field of a record; the call's own members are keys.
  if (options_key_) return "missing field `" + std::string(key) + "`";
  return "command " + command_ + " missing required key " + std::string(key);
}

// Yields a null pointer both for an absent key and for an explicit null. Otherwise the pointer
// leads into the call's own JSON and is valid only as long as that is.
Result<const Json*> Arguments::optional(std::string_view key) const {
  // A bytes payload has no keys, so even an optional argument is an error here and not an empty
  // result.
  if (has_body_) {
    return fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> Arguments::required(std::string_view key) const {
  // With a body, optional() always fails, so this borrows its error text.
  if (has_body_) return optional(key);
  auto it = value_->find(key);
  // Only absence is caught here. A null member is returned as found, leaving the converter to
  // refuse it as the wrong type.
  if (it == value_->end()) return fail(key, missing(key));
  return &*it;
}

Result<std::string> Arguments::text(std::string_view key) const { return read(key, arguments::to_text); }

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  return read_optional(key, arguments::to_text);
}

Result<bool> Arguments::flag(std::string_view key) const { return read(key, arguments::to_flag); }

Result<std::optional<bool>> Arguments::optional_flag(std::string_view key) const {
  return read_optional(key, arguments::to_flag);
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
  return read(key, arguments::to_text_list);
}

Result<std::vector<std::pair<std::string, std::string>>> Arguments::pair_list(std::string_view key) const {
  return read(key, arguments::to_pair_list);
}

Result<std::vector<std::uint8_t>> Arguments::byte_list(std::string_view key) const {
  return read(key, arguments::to_byte_list);
}

Result<double> Arguments::f64(std::string_view key) const { return read(key, arguments::to_f64); }

Result<std::uint64_t> Arguments::u64(std::string_view key) const { return read(key, arguments::to_u64); }

Result<std::optional<std::uint64_t>> Arguments::optional_u64(std::string_view key) const {
  return read_optional(key, arguments::to_u64);
}

Result<ResourceId> Arguments::resource_id(std::string_view key) const { return read(key, resource_id_from_json); }

Result<std::optional<BaseDirectory>> Arguments::optional_base_directory(
    std::string_view key, const std::function<std::string(std::uint16_t)>& unknown) const {
  auto n = optional_integer<std::uint16_t>(key);
  if (!n) return err(n.error());
  // An absent or null key is a success holding an empty optional, distinct from the error above.
  if (!*n) return std::optional<BaseDirectory>();
  // The number is checked before the cast so that no value outside Audio to Template becomes a
  // BaseDirectory. This relies on the two being the lowest and highest enumerators with no gaps
  // between them; `unknown` supplies the text for a refused number.
  if (**n < static_cast<std::uint16_t>(BaseDirectory::Audio) || **n > static_cast<std::uint16_t>(BaseDirectory::Template)) {
    return fail(key, unknown(**n));
  }
  return std::optional<BaseDirectory>(static_cast<BaseDirectory>(**n));
}

// Missing or null options still give a working reader: its optional members come back empty and
// its required ones report a missing field. Only a call with a bytes payload fails here.
Result<Arguments> Arguments::options(std::string_view key) const {
  auto v = optional(key);
  if (!v) return err(v.error());
  return Arguments(*this, key, *v ? **v : arguments::kNoValue);
}

}  // namespace framework
