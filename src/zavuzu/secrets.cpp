#include "src/zavuzu/secrets.h"

#include <set>

#include "framework/json.h"
#include "framework/json_fault.h"
#include "platform/secret_store/secret_store.h"
#include "src/zavuzu/html.h"

namespace zavuzu::secrets {

namespace {

using framework::Json;

// Store failures, parse failures and a refused save all carry this one code, so only the text
// tells them apart.
ZavuzuError unexpected(std::string text) { return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, std::move(text)); }

// Names the kind of a value and not its content, so a type error about a stored password does not
// show it. Signed and unsigned numbers share a name: -1 and 7 are both "integer", 7.0 is "floating
// point".
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

/// Line and column (1-based) of a byte offset.
std::string position(std::string_view text, std::size_t byte) {
  if (byte > text.size()) byte = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

/// Parses one JSON object, refusing a top-level member named twice. The error never quotes the
/// text: only a fixed description of the fault and where it is.
base::Result<Json> parse_object(std::string_view text, std::string_view expected) {
  std::set<std::string> seen;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    std::size_t from = what.find("syntax error");
    std::string description = from == std::string::npos ? "invalid JSON" : what.substr(from);
    std::size_t cut = description.find("; last read: '");
    if (cut != std::string::npos) description.resize(cut);
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    return base::err(description + " at " + position(text, at));
  } catch (const Json::out_of_range&) {
    // A number beyond a double's range: as malformed as one the parser cannot read at all.
    const std::size_t byte = framework::json_fault_byte(text);
    return base::err("syntax error while parsing value - invalid number at " + position(text, byte == 0 ? 0 : byte - 1));
  } catch (const std::exception&) {
    return base::err("invalid JSON");
  }
  if (!value.is_object()) return base::err("invalid type: " + kind_name(value) + ", expected " + std::string(expected));
  if (!duplicate.empty()) return base::err("duplicate field `" + duplicate + "`");
  return value;
}

// The strict handler throws on invalid UTF-8 instead of replacing bytes; with replacement, a
// password could be stored that differs from the one given. The indent of -1 keeps the text on one
// line.
base::Result<std::string> dump(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return base::err("a text is not valid UTF-8");
  }
}

}  // namespace

Entry credentials_entry() { return Entry{kService, "credentials"}; }
Entry preferences_entry() { return Entry{kService, "preferences"}; }

base::Result<ZavuzuCredentials> parse_credentials(std::string_view text) {
  auto obj = parse_object(text, "struct ZavuzuCredentials");
  if (!obj) return base::err(obj.error());
  ZavuzuCredentials c;
  // Members other than these two are ignored, and empty strings pass, since save is where
  // emptiness is refused. Once the loop ends both members are known to be strings, so the lookups
  // below neither insert a member nor throw.
  for (const char* field : {"username", "password"}) {
    auto it = obj->find(field);
    if (it == obj->end()) return base::err(std::string("missing field `") + field + "`");
    if (!it->is_string())
      return base::err("invalid type: " + kind_name(*it) + ", expected a string for `" + field + "`");
  }
  c.username = (*obj)["username"].get<std::string>();
  c.password = (*obj)["password"].get<std::string>();
  return c;
}

base::Result<ZavuzuPreferences> parse_preferences(std::string_view text) {
  auto obj = parse_object(text, "struct ZavuzuPreferences");
  if (!obj) return base::err(obj.error());
  ZavuzuPreferences p;
  // An absent member leaves the default, so "{}" reads as false, but a null is present and fails
  // as a wrong type.
  auto it = obj->find("fetchUnread");
  if (it != obj->end()) {
    if (!it->is_boolean())
      return base::err("invalid type: " + kind_name(*it) + ", expected a boolean for `fetchUnread`");
    p.fetch_unread = it->get<bool>();
  }
  return p;
}

// The member names must stay those that parse_credentials looks up, or entries already stored stop
// loading.
base::Result<std::string> serialize_credentials(const ZavuzuCredentials& c) {
  Json j = Json::object();
  j["username"] = c.username;
  j["password"] = c.password;
  return dump(j);
}

base::Result<std::string> serialize_preferences(const ZavuzuPreferences& p) {
  Json j = Json::object();
  j["fetchUnread"] = p.fetch_unread;
  return dump(j);
}

// Three outcomes matter to callers: an error, an empty optional when no entry exists, and the
// credentials. A damaged entry is an error, so it is not mistaken for a login that was never
// configured.
Result<std::optional<ZavuzuCredentials>> load() {
  const Entry e = credentials_entry();
  auto stored = platform::secret_store::get(e.service, e.user);
  if (!stored) return unexpected("failed to read credentials: " + stored.error());
  if (!*stored) return std::optional<ZavuzuCredentials>();
  auto parsed = parse_credentials(**stored);
  if (!parsed) return unexpected("failed to parse stored credentials: " + parsed.error());
  return std::optional<ZavuzuCredentials>(std::move(*parsed));
}

Result<void> save(const ZavuzuCredentials& credentials) {
  // Tested before the store is touched, so a refused save leaves the previous entry in place. The
  // trim serves only this test: the user name is stored with its spaces, and a password made of
  // spaces is accepted.
  if (html::trim(credentials.username).empty() || credentials.password.empty())
    return unexpected("username and password are required");
  auto text = serialize_credentials(credentials);
  if (!text) return unexpected("failed to serialize credentials: " + text.error());
  const Entry e = credentials_entry();
  auto r = platform::secret_store::set(e.service, e.user, *text);
  if (!r) return unexpected("failed to save credentials: " + r.error());
  return {};
}

Result<void> clear() {
  const Entry e = credentials_entry();
  auto r = platform::secret_store::remove(e.service, e.user);
  if (!r) return unexpected("failed to clear credentials: " + r.error());
  return {};
}

Result<ZavuzuPreferences> load_preferences() {
  const Entry e = preferences_entry();
  auto stored = platform::secret_store::get(e.service, e.user);
  if (!stored) return unexpected("failed to read preferences: " + stored.error());
  if (!*stored) return ZavuzuPreferences{};
  auto parsed = parse_preferences(**stored);
  if (!parsed) return unexpected("failed to parse stored preferences: " + parsed.error());
  return *parsed;
}

// The text is built from the struct alone, so other members that parse_preferences passed over are
// not carried along.
Result<void> save_preferences(const ZavuzuPreferences& preferences) {
  auto text = serialize_preferences(preferences);
  if (!text) return unexpected("failed to serialize preferences: " + text.error());
  const Entry e = preferences_entry();
  auto r = platform::secret_store::set(e.service, e.user, *text);
  if (!r) return unexpected("failed to save preferences: " + r.error());
  return {};
}

}  // namespace zavuzu::secrets
