/*
 * Answers the page's portal commands from the secret store and the shared portal session. A
 * failing store step rejects the command, whereas a failed connection test is an ordinary answer
 * with "ok" false.
 */
#include "src/zavuzu/commands.h"

#include "src/zavuzu/secrets.h"

namespace zavuzu::commands {

namespace {

// Passes on the message alone; the error's code is dropped.
app::Outcome reject(const ZavuzuError& e) { return base::err(e.message); }

}  // namespace

app::Outcome get_status() {
  auto prefs = secrets::load_preferences();
  if (!prefs) return reject(prefs.error());
  auto creds = secrets::load();
  if (!creds) return reject(creds.error());
  framework::Json out = framework::Json::object();
  out["configured"] = creds->has_value();
  out["username"] = creds->has_value() ? framework::Json((*creds)->username) : framework::Json(nullptr);
  out["fetchUnread"] = prefs->fetch_unread;
  return out;
}

app::Outcome save_credentials(ZavuzuState& state, const std::string& username, const std::string& password) {
  if (auto r = secrets::save(ZavuzuCredentials{username, password}); !r) return reject(r.error());
  // Reached only once the new credentials are stored, so a failed save leaves the current session
  // as it was.
  state.lock()->reset();
  return framework::Json(nullptr);
}

app::Outcome clear_credentials(ZavuzuState& state) {
  if (auto r = secrets::clear(); !r) return reject(r.error());
  state.lock()->reset();
  return framework::Json(nullptr);
}

app::Outcome save_preferences(bool fetch_unread) {
  if (auto r = secrets::save_preferences(ZavuzuPreferences{fetch_unread}); !r) return reject(r.error());
  return framework::Json(nullptr);
}

app::Outcome test_connection(ZavuzuState& state) {
  // The lambda limits the guard's life: the lock is released before the JSON is built.
  Result<void> r = [&] {
    auto guard = state.lock();
    return guard->test_connection();
  }();
  framework::Json out = framework::Json::object();
  out["ok"] = r.ok();
  if (!r) {
    out["code"] = std::string(code_name(r.error().code));
    out["message"] = r.error().message;
  }
  return out;
}

}  // namespace zavuzu::commands
