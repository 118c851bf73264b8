#include "src/email/commit.h"

#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/white_space.h"
#include "src/email/commands.h"
#include "src/email/imap_probe.h"
#include "src/email/rules.h"
#include "src/email/secrets.h"

namespace email::commands {
namespace {

using framework::Json;
using base::Result;

/// The folder selection: each id trimmed, blanks dropped, each id kept once in its first place.
std::vector<std::string> clean_selection(const std::vector<std::string>& folder_ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : folder_ids) {
    std::string trimmed(base::trim_white_space(id));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

/// None for a missing or blank text; the text exactly as received otherwise.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || base::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

/// True when `a` sorts before `b` byte by byte (a prefix sorts first).
bool earlier(const std::string& a, const std::string& b) { return a < b; }

/// The database step of a commit: the rows of a new mailbox, or the changes to a stored one.
struct RowsStep {
  std::string account_id;
  std::optional<cache::AccountRow> stored;  // none for a new mailbox
  std::string provider;                     // what a new row is inserted with
  std::string address;
  std::optional<std::string> sync_since;
  std::vector<std::string> selection;
};

Result<void> write_rows(const framework::AppHandle& app, EmailState& state, const RowsStep& step) {
  return state.with_db(app, [&](cache::Connection& db) -> Result<void> {
    if (!step.stored) {
      if (auto r = cache::insert_account(db, step.account_id, step.provider, step.address, step.sync_since); !r.ok()) {
        return r;
      }
      return cache::replace_account_folders(db, step.account_id, step.selection);
    }
    if (auto r = cache::update_mailbox(db, step.account_id, step.address, step.sync_since); !r.ok()) return r;
    if (auto r = cache::replace_account_folders(db, step.account_id, step.selection); !r.ok()) return r;
    // An earlier start date (or none) reaches back before what the cursors cover: start over.
    const auto& before = step.stored->sync_since;
    if (before && (!step.sync_since || earlier(*step.sync_since, *before))) {
      return cache::clear_folder_cursors(db, step.account_id);
    }
    return {};
  });
}

/// Writes the secret, then the rows; when the rows fail, the secret store gets back what it held
/// (a new mailbox's secret is removed, a stored mailbox's previous secret is put back).
Result<Json> store(const framework::AppHandle& app, EmailState& state, const RowsStep& step,
                   const std::optional<EmailSecret>& secret) {
  std::optional<std::optional<EmailSecret>> previous;  // known only when it could be read
  if (secret) {
    if (step.stored) {
      auto loaded = secrets::load(step.account_id);
      if (loaded.ok()) previous = std::move(*loaded);
    } else {
      previous.emplace(std::nullopt);
    }
    if (auto saved = secrets::save(step.account_id, *secret); !saved.ok()) return base::err(saved.error());
  }
  auto rows = write_rows(app, state, step);
  if (!rows.ok()) {
    if (previous) {
      // Best effort: the step's own error is what the page needs to see.
      if (*previous) (void)secrets::save(step.account_id, **previous);
      else (void)secrets::remove(step.account_id);
    }
    return base::err(rows.error());
  }
  return account_status(app, state, step.account_id);
}

Result<Json> commit_graph(const framework::AppHandle& app, EmailState& state, RowsStep step,
                          const std::optional<std::string>& pending_id) {
  std::optional<PendingGraph> pending;
  if (pending_id) {
    auto taken = state.with_pending([&](std::map<std::string, PendingGraph>& map) -> Result<PendingGraph> {
      auto it = map.find(*pending_id);
      if (it == map.end()) return base::err("microsoft sign-in expired");
      PendingGraph entry = std::move(it->second);
      map.erase(it);
      return entry;
    });
    if (!taken.ok()) return base::err(taken.error());
    pending = std::move(*taken);
  }
  step.provider = "graph";
  if (!step.account_id.empty()) {
    auto row = find_account(app, state, step.account_id);
    if (!row.ok()) return base::err(row.error());
    step.address = pending ? pending->address : row->address;
    step.stored = std::move(*row);
    return store(app, state, step, pending ? std::optional<EmailSecret>(pending->secret) : std::nullopt);
  }
  if (!pending) return base::err("microsoft sign-in is missing");
  step.account_id = random_uuid();
  step.address = pending->address;
  return store(app, state, step, pending->secret);
}

Result<Json> commit_imap(const framework::AppHandle& app, EmailState& state, RowsStep step, const MailboxCommit& c) {
  const std::string address(base::trim_white_space(c.address));
  if (address.empty() || base::trim_white_space(c.username).empty()) {
    return base::err("address, username, and password are required");
  }
  const std::optional<std::string> account =
      step.account_id.empty() ? std::nullopt : std::optional<std::string>(step.account_id);
  auto parts = imap_login_parts(address, c.host, c.username, c.password, account);
  if (!parts.ok()) return base::err(parts.error());
  const EmailSecret secret = secrets::ImapSecret{parts->username, parts->password, parts->host};
  step.provider = "imap";
  step.address = address;
  if (account) {
    auto row = find_account(app, state, step.account_id);
    if (!row.ok()) return base::err(row.error());
    step.stored = std::move(*row);
  } else {
    step.account_id = random_uuid();
  }
  return store(app, state, step, secret);
}

}  // namespace

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for an identifier");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

Result<Json> email_commit_mailbox(const framework::AppHandle& app, EmailState& state, MailboxCommit commit) {
  RowsStep step;
  step.selection = clean_selection(commit.folder_ids);
  if (step.selection.empty()) return base::err("choose at least one folder");
  auto since = rules::normalize_sync_since(commit.sync_since);
  if (!since.ok()) return base::err(since.error());
  step.sync_since = std::move(*since);
  const std::optional<std::string> account_id = given(commit.account_id);
  const std::optional<std::string> pending_id = given(commit.pending_id);
  step.account_id = account_id.value_or("");
  if (commit.provider == "graph") return commit_graph(app, state, std::move(step), pending_id);
  if (commit.provider == "imap") return commit_imap(app, state, std::move(step), commit);
  return base::err("unknown mailbox provider");
}

}  // namespace email::commands
