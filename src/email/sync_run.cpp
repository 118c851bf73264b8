#include "src/email/sync_run.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/warning.h"
#include "src/email/commands.h"
#include "src/email/graph_entry.h"
#include "src/email/imap_sync.h"
#include "src/email/passed_over.h"
#include "src/email/secrets.h"
#include "src/email/sync.h"

namespace email::sync {
namespace {

using base::Result;

/// Removes the account's gate entry when the run ends, whichever way it ends.
class GateEntry {
 public:
  // Construct this only after `try_start` has succeeded, because the destructor releases the entry
  // unconditionally.
  GateEntry(RunGate& gate, const std::string& account_id) : gate_(gate), account_id_(account_id) {}
  ~GateEntry() { gate_.finish(account_id_); }
  // A copy would call `finish` a second time, possibly after another run has claimed the account.
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;

 private:
  RunGate& gate_;
  // Held by reference, so the caller's string must outlive the entry; in `run` it is a parameter
  // and does.
  const std::string& account_id_;
};

/// How the provider's part of a run ended, when it did not succeed.
enum class Failure { Other, Provider, AccountGone };

/// Stores a run's batch with `store` in one cache step, while the account's row still exists. A
/// mailbox removed during its run gets nothing stored, and the secret that the run may have saved
/// after the removal took it is removed again: "mailbox not found".
template <class Store>
Result<void> store_for_account(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                               Store&& store, Failure& failure) {
  bool gone = false;
  auto stored = state.with_db(app, [&](cache::Connection& db) -> Result<void> {
    auto row = cache::find_account(db, account_id);
    if (!row.ok()) return base::err(row.error());
    gone = !*row;
    if (gone) return {};
    return store(db);
  });
  if (!stored.ok() || !gone) return stored;
  failure = Failure::AccountGone;
  (void)secrets::remove(account_id);  // nothing else is left to report it to
  return base::err(kMailboxNotFound);
}

/// The provider's part of a run: fetch, then store in one step. `failure` tells the fetch's
/// failure (which marks the account) and a removed account from a failure of the other steps.
Result<void> fetch_and_store(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                             const EmailSecret& secret, const std::vector<std::string>& selection,
                             const std::optional<std::string>& since, const imap::Options& options,
                             const graph::Settings& graph, Failure& failure) {
  if (const auto* imap_secret = std::get_if<secrets::ImapSecret>(&secret)) {
    auto stored = state.with_db(app, [&](cache::Connection& db) { return folder_states(db, account_id); });
    if (!stored.ok()) return base::err(stored.error());
    auto held = state.with_db(app, [&](cache::Connection& db) { return held_uids(db, account_id, *stored); });
    if (!held.ok()) return base::err(held.error());
    auto batch = imap::sync_folders(imap_secret->host, imap_secret->username, imap_secret->password, selection,
                                    *stored, since, kRunBudget, options, *held);
    if (!batch.ok()) {
      failure = Failure::Provider;
      return base::err(batch.error());
    }
    auto saved = store_for_account(
        app, state, account_id,
        [&](cache::Connection& db) {
          return store_imap(db, account_id, std::move(batch->messages), batch->states, batch->present);
        },
        failure);
    if (!saved.ok()) return saved;
    // The cursors now stand past these messages: each leaves its one line.
    for (const imap::PassedOver& p : batch->passed_over) warn_passed_over(account_id, p.folder, p.message_id, p.reason);
    // A folder the server refuses (a shared folder without the read right, say) cannot be healed
    // by signing in again: the run goes on without it and says so once per run.
    for (const auto& [folder, why] : batch->refused) {
      base::warn("passed over folder " + folder + " in account " + account_id + ": " + why);
    }
    // Renamed or deleted on the server (the two look alike): its stored mail stays as it is.
    for (const std::string& folder : batch->unlisted) {
      base::warn("selected folder " + folder + " of account " + account_id + " is not listed by the server");
    }
    return saved;
  }
  auto cursors = state.with_db(app, [&](cache::Connection& db) { return graph_cursors(db, account_id); });
  if (!cursors.ok()) return base::err(cursors.error());
  auto fetched = graph::sync_mailbox(graph, secret, selection, *cursors, since, kRunBudget);
  if (!fetched.ok()) {
    failure = Failure::Provider;
    return base::err(fetched.error());
  }
  // The renewed tokens are kept before the store, whether or not they changed.
  if (auto saved = secrets::save(account_id, fetched->secret); !saved.ok()) return base::err(saved.error());
  return store_for_account(
      app, state, account_id,
      [&](cache::Connection& db) { return store_graph(db, account_id, fetched->items, fetched->cursors); }, failure);
}

}  // namespace

Result<void> run(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                 const imap::Options& options, const graph::Settings& graph) {
  // A refused run returns before the `GateEntry` exists, so it cannot release the entry of the run
  // in progress.
  if (!state.run_gate().try_start(account_id)) return base::err(kAlreadyRunning);
  GateEntry entry(state.run_gate(), account_id);
  return run_inner(app, state, account_id, options, graph);
}

Result<void> run_inner(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                       const imap::Options& options, const graph::Settings& graph) {
  emit(app, account_id, "started", std::nullopt, std::nullopt, std::nullopt);
  auto row = commands::find_account(app, state, account_id);
  if (!row.ok()) return base::err(row.error());
  auto secret = commands::stored_secret(account_id);
  if (!secret.ok()) return base::err(secret.error());
  auto selection = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, account_id); });
  if (!selection.ok()) return base::err(selection.error());

  Failure failure = Failure::Other;
  auto done = fetch_and_store(app, state, account_id, *secret, *selection, row->sync_since, options, graph, failure);
  if (!done.ok()) {
    if (failure == Failure::Other) return done;
    if (failure == Failure::Provider) {
      (void)state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "needs_reauth", false); });
    }
    emit(app, account_id, "error", std::nullopt, std::nullopt, done.error());
    return done;
  }
  auto stamped = state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "ok", true); });
  if (!stamped.ok()) return base::err(stamped.error());
  emit(app, account_id, "finished", std::nullopt, std::nullopt, std::nullopt);
  return {};
}

}  // namespace email::sync
