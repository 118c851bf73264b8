#pragma once
// The one reader of command arguments: the application's commands, the plug-ins and the core
// commands read their arguments by key and kind through it, so every failure is worded alike:
//   invalid args `{key}` for command `{name}`: command {name} missing required key {key}
//   invalid args `{key}` for command `{name}`: invalid type: integer `3`, expected a string
//   invalid args `{key}` for command `{name}`: invalid value: integer `-1`, expected u32
//   invalid args `{key}` for command `{name}`: command {name} expected a value for key {key} but the IPC
//   call used a bytes payload
// A required member is absent (null is a value of the wrong kind); an optional member may be
// absent or null. A command's checks of meaning ("unknown directory 7") are wrapped the same way
// through error().

#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/json.h"
#include "framework/paths.h"
#include "framework/resource_table.h"

namespace framework {

struct InvokeCall;

/// Conversions of one present value, each failing with the JSON reader's description.
namespace arguments {

base::Result<std::string> to_text(const Json& v);
base::Result<bool> to_flag(const Json& v);
/// A whole number of the kind named `kind` ("i64", "u32", ...) within [min, max].
base::Result<std::int64_t> to_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view kind);
base::Result<std::uint64_t> to_u64(const Json& v);
/// Any JSON number, read as a double.
base::Result<double> to_f64(const Json& v);
base::Result<std::vector<std::string>> to_text_list(const Json& v);
/// A list of two-text lists.
base::Result<std::vector<std::pair<std::string, std::string>>> to_pair_list(const Json& v);
/// A list of whole numbers from 0 to 255.
base::Result<std::vector<std::uint8_t>> to_byte_list(const Json& v);

/// The integer kinds the commands read, with the name the reader gives them.
template <class T>
struct IntegerKind;
template <> struct IntegerKind<std::int64_t> { static constexpr std::string_view name = "i64"; };
template <> struct IntegerKind<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <> struct IntegerKind<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <> struct IntegerKind<std::uint16_t> { static constexpr std::string_view name = "u16"; };

template <class T>
base::Result<T> to(const Json& v) {
  static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "u64 has its own read");
  auto n = to_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::int64_t>(std::numeric_limits<T>::max()), IntegerKind<T>::name);
  if (!n) return base::err(n.error());
  return static_cast<T>(*n);
}

}  // namespace arguments

/// "invalid args `{key}` for command `{command}`: {why}".
std::string argument_error(std::string_view key, std::string_view command, std::string_view why);

/// The arguments of one call, read member by member; each read answers the value or the whole
/// argument error text.
class Arguments {
 public:
  /// The arguments of `command`: a JSON value (members are read from an object; any other value
  /// has none), or a byte body, where every read fails.
  Arguments(std::string command, const Json& value, bool has_body);
  /// The reader keeps a reference to the value, so a temporary one is refused.
  Arguments(std::string command, const Json&& value, bool has_body) = delete;
  explicit Arguments(const InvokeCall& call);

  const std::string& command() const { return command_; }
  /// The JSON value the members are read from (an object, or null).
  const Json& value() const { return *value_; }

  /// A command's own refusal of the member `key`, in the argument error's words.
  std::string error(std::string_view key, std::string_view why) const;
  base::Error fail(std::string_view key, std::string_view why) const { return base::err(error(key, why)); }

  /// The member `key`, which must be there.
  base::Result<const Json*> required(std::string_view key) const;
  /// The member `key`, or null when it is absent or null.
  base::Result<const Json*> optional(std::string_view key) const;

  base::Result<std::string> text(std::string_view key) const;
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  base::Result<bool> flag(std::string_view key) const;
  base::Result<std::optional<bool>> optional_flag(std::string_view key) const;
  base::Result<std::vector<std::string>> text_list(std::string_view key) const;
  base::Result<std::vector<std::pair<std::string, std::string>>> pair_list(std::string_view key) const;
  base::Result<std::vector<std::uint8_t>> byte_list(std::string_view key) const;
  base::Result<double> f64(std::string_view key) const;
  base::Result<std::uint64_t> u64(std::string_view key) const;
  base::Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  /// A resource id ("expected a resource id" for a value that names none).
  base::Result<ResourceId> resource_id(std::string_view key) const;
  /// A base directory given by its number (a u16); none when absent or null. A number that names
  /// no directory is refused with the text `unknown` gives for it.
  base::Result<std::optional<BaseDirectory>> optional_base_directory(
      std::string_view key, const std::function<std::string(std::uint16_t)>& unknown) const;

  template <class T>
  base::Result<T> integer(std::string_view key) const {
    return read(key, &arguments::to<T>);
  }
  template <class T>
  base::Result<std::optional<T>> optional_integer(std::string_view key) const {
    return read_optional(key, &arguments::to<T>);
  }

  /// The options object `key`: its members are read like the call's own and their errors name
  /// `key` ("invalid args `options` for command `mkdir`: invalid type: ..."). Options that are
  /// absent, null or not an object have no members, as the plug-ins have always read them.
  base::Result<Arguments> options(std::string_view key = "options") const;
  /// A record found in the member `key` (an element of its list, say), read the same way: its
  /// errors name `key`, and a member it lacks is a "missing field".
  Arguments record_in(std::string_view key, const Json& record) const { return Arguments(*this, key, record); }
  Arguments record_in(std::string_view key, const Json&& record) const = delete;

 private:
  Arguments(const Arguments& parent, std::string_view key, const Json& value);
  std::string missing(std::string_view key) const;

  /// The member `key`, which must be there, read by `convert`.
  template <class T>
  base::Result<T> read(std::string_view key, base::Result<T> (*convert)(const Json&)) const {
    auto v = required(key);
    if (!v) return base::err(v.error());
    auto r = convert(**v);
    if (!r) return fail(key, r.error());
    return r;
  }
  /// The member `key` read by `convert`, or none when it is absent or null.
  template <class T>
  base::Result<std::optional<T>> read_optional(std::string_view key, base::Result<T> (*convert)(const Json&)) const {
    auto v = optional(key);
    if (!v) return base::err(v.error());
    if (!*v) return std::optional<T>();
    auto r = convert(**v);
    if (!r) return fail(key, r.error());
    return std::optional<T>(std::move(*r));
  }

  std::string command_;
  const Json* value_;  // the caller's value, which outlives the reader
  bool has_body_ = false;
  std::optional<std::string> options_key_;  // set for an options object: its errors name this key
};

}  // namespace framework
