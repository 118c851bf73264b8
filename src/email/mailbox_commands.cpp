/*
 * Answers the mailbox commands of the app: syncing, listing folders, testing and committing a
 * mailbox. install_mailbox_commands() registers the handlers, which unpack their arguments by
 * position and call the functions doing the work. Listing and testing load what is stored for the
 * account and branch on the kind of secret: IMAP opens a session with host, user name and
 * password, anything else goes through the graph functions. Those hand back a secret along with
 * their result, and it is saved before success is reported.
 */
#include "src/email/mailbox_commands.h"

#include <utility>
#include <variant>

#include "src/email/commands.h"
#include "src/email/commit.h"
#include "src/email/graph_entry.h"
#include "src/email/imap.h"
#include "src/email/secrets.h"
#include "src/email/sync_run.h"

namespace email::commands {
namespace {

using framework::Json;
using base::Result;

/// The provider step of a test: success, or the first failure's text.
Result<void> try_provider(const std::string& account_id, const EmailSecret& secret, const imap::Options& options,
                          const graph::Settings& graph) {
  // For IMAP nothing is written back; in the other branch the result of saving the renewed secret
  // is the result of the test, so a failed save counts as a failed test.
  if (const auto* imap_secret = std::get_if<secrets::ImapSecret>(&secret)) {
    auto session = imap::connect(imap_secret->host, imap_secret->username, imap_secret->password, options);
    if (!session.ok()) return base::err(session.error());
    // Logged in is the proof; the logout's fate does not matter.
    if (auto tag = session->send("LOGOUT"); tag.ok()) (void)session->complete(*tag);
    session->close();
    return {};
  }
  auto renewed = graph::test_mailbox(graph, secret);
  if (!renewed.ok()) return base::err(renewed.error());
  return secrets::save(account_id, *renewed);
}

}  // namespace

Json folder_list_json(const std::string& address, const std::optional<std::string>& sync_since,
                      const std::vector<MarkedFolder>& folders, const std::vector<std::string>& selection) {
  Json list = Json::array();
  for (const MarkedFolder& f : folders) {
    Json choice = Json::object();
    choice["id"] = f.id;
    choice["name"] = f.name;
    bool checked = false;
    // Folders keep the order of the listing. With folders A and B and the selection B and C, A is
    // unchecked, B is checked and C does not appear, because ids missing from the listing are left
    // out.
    for (const std::string& id : selection) checked = checked || id == f.id;
    choice["checked"] = checked;
    list.push_back(std::move(choice));
  }
  Json out = Json::object();
  out["address"] = address;
  // The key is present either way, with null when no start date is set.
  out["syncSince"] = sync_since ? Json(*sync_since) : Json(nullptr);
  out["folders"] = std::move(list);
  return out;
}

Result<Json> list_mailbox_folders(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                                  const imap::Options& options, const graph::Settings& graph) {
  auto mailbox = stored_mailbox(app, state, account_id);
  if (!mailbox.ok()) return base::err(mailbox.error());
  // A reference into mailbox, which therefore has to live until the function returns.
  const EmailSecret& secret = mailbox->secret;

  std::vector<MarkedFolder> folders;
  if (const auto* imap_secret = std::get_if<secrets::ImapSecret>(&secret)) {
    auto listed = imap::list_folder_choices(imap_secret->host, imap_secret->username, imap_secret->password, options);
    if (!listed.ok()) return base::err(listed.error());
    for (imap::FolderChoice& f : *listed) folders.push_back({std::move(f.id), std::move(f.name)});
  } else {
    auto listed = graph::mailbox_folders(graph, secret);
    if (!listed.ok()) return base::err(listed.error());
    // The call returns a pair: the folders first, the secret to keep second. If that secret cannot
    // be stored, the listing fails as a whole, although the folders were received.
    if (auto saved = secrets::save(account_id, listed->second); !saved.ok()) return base::err(saved.error());
    for (graph::ListedFolder& f : listed->first) folders.push_back({std::move(f.id), std::move(f.name)});
  }
  return folder_list_json(mailbox->row.address, mailbox->row.sync_since, folders, mailbox->selection);
}

Result<void> test_mailbox(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                          const imap::Options& options, const graph::Settings& graph) {
  auto secret = stored_secret(account_id);
  // Without a stored secret there is nothing to try, so the function returns before any status is
  // recorded.
  if (!secret.ok()) return base::err(secret.error());
  auto outcome = try_provider(account_id, *secret, options, graph);
  // Any failure of the provider step, a broken connection included, is recorded as "needs_reauth";
  // the caller still gets the actual error text.
  const char* status = outcome.ok() ? "ok" : "needs_reauth";
  // The status is a record of the outcome; failing to write it does not change the answer.
  (void)state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, status, false); });
  return outcome;
}

void install_mailbox_commands(app::CommandHandlers& handlers, imap::Options options, graph::Settings graph) {
  // Each handler that needs the options and settings captures its own copies, since the parameters
  // are gone once this function returns. The return type is spelled out because the body returns
  // both an error and a Json.
  handlers.set("email_sync", [options, graph](const framework::AppHandle& app, const app::Args& args) -> app::Outcome {
    auto done = sync::run(app, app.state<EmailState>(), args.text(0), options, graph);
    if (!done.ok()) return base::err(done.error());
    // Null tells the caller that the command succeeded and has no data to give.
    return Json(nullptr);
  });
  handlers.set("email_list_mailbox_folders", [options, graph](const framework::AppHandle& app, const app::Args& args) {
    return list_mailbox_folders(app, app.state<EmailState>(), args.text(0), options, graph);
  });
  handlers.set("email_test_mailbox", [options, graph](const framework::AppHandle& app, const app::Args& args) -> app::Outcome {
    auto done = test_mailbox(app, app.state<EmailState>(), args.text(0), options, graph);
    if (!done.ok()) return base::err(done.error());
    return Json(nullptr);
  });
  handlers.set("email_commit_mailbox", [](const framework::AppHandle& app, const app::Args& args) {
    // The values are matched by position. Arguments 2 to 6 are all read with text(), so swapping
    // two of them would still compile and put a value in the wrong place.
    MailboxCommit commit{args.opt_text(0), args.opt_text(1), args.text(2), args.text(3), args.text(4),
                         args.text(5),     args.text(6),     args.opt_text(7), args.texts(8)};
    return email_commit_mailbox(app, app.state<EmailState>(), std::move(commit));
  });
}

}  // namespace email::commands
