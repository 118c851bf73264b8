#pragma once
// Shared by the mailbox tests: a headless application with the e-mail state and every e-mail
// command bound (IMAP trusting the test CA, with short bounds), calls by command name, and mail
// shaped like what servers deliver.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/command_handlers.h"
#include "src/email/commands.h"
#include "src/email/graph_commands.h"
#include "src/email/mailbox_commands.h"
#include "src/email/state.h"
#include "tests/support/email_app.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/headless_app_fixture.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/test_ca.h"

namespace test_support {

/// Runs `work` in a child process and kills it (SIGKILL) after a random 40–400 ms; whether the
/// kill came while it was still working.
template <class Work>
bool killed_while_running(Work&& work, std::mt19937& random) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 400)(random)));
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  return WIFSIGNALED(wstatus);
}

/// After runs were killed: every delivered Message-ID stands once among the account's live rows
/// of the cache file at `db`, no other does, and the file passes SQLite's integrity check.
inline void expect_listed_once_and_sound(const std::string& db, const std::string& account,
                                         const std::set<std::string>& delivered) {
  const auto rows = sqlite_rows(db, "SELECT message_id, COUNT(*) FROM messages WHERE account_id = '" + account +
                                        "' AND vanished = 0 GROUP BY message_id");
  std::set<std::string> cached;
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "1") << row[0] << " stored more than once";
    cached.insert(row[0]);
  }
  EXPECT_EQ(cached, delivered);
  EXPECT_EQ(sqlite_rows(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

/// IMAP options for tests: the test CA trusted, waits bounded to a few seconds.
inline email::imap::Options test_imap_options(std::chrono::milliseconds stall = std::chrono::seconds(10)) {
  email::imap::Options o;
  o.extra_ca_file = test_ca_file();
  o.connect_timeout = std::chrono::seconds(5);
  o.stall_timeout = stall;
  return o;
}

/// A message as a mail client sends it: CRLF lines, a few headers, an optional attachment.
inline std::string mail(const std::string& subject, const std::string& message_id, std::time_t sent = 1700000000,
                        const std::string& attachment = {}) {
  char date[64];
  std::tm tm{};
  gmtime_r(&sent, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string m = "Return-Path: <ana@escritorio.example.pt>\r\nFrom: Ana Lima <ana@escritorio.example.pt>\r\n"
                  "To: geral@tribunal.example.pt\r\nSubject: " + subject + "\r\nDate: " + date +
                  "\r\nMessage-ID: <" + message_id + ">\r\nMIME-Version: 1.0\r\n";
  if (attachment.empty()) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\nCorpo de " + subject + ".\r\n";
  return m + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
             "Segue em anexo.\r\n--b1\r\nContent-Type: application/pdf; name=\"peca.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"peca.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         attachment + "\r\n--b1--\r\n";
}

/// A headless application with the e-mail commands, over a temporary home.
class MailboxAppTest : public HeadlessAppTest {
 protected:
  void start(const std::string& prefix, email::imap::Options options = test_imap_options(),
             email::graph::Settings graph = {}) {
    make_home(prefix);
    start_app(email_app_context());
    add_email(app_, handlers_);
    email::commands::install_mailbox_commands(handlers_, std::move(options), std::move(graph));
  }

  /// Calls a command with its arguments in the dispatcher's order.
  app::Outcome call(const std::string& name, std::vector<app::ArgValue> args) {
    return call_command(app_, handlers_, name, std::move(args));
  }

  /// Commits an IMAP mailbox (a new one when `account` is none).
  app::Outcome commit_imap(const std::optional<std::string>& account, const std::string& address,
                           const std::string& host, const std::string& user, const std::string& password,
                           std::vector<std::string> folders, std::optional<std::string> since = std::nullopt) {
    auto opt = [](const std::optional<std::string>& v) { return v ? app::ArgValue(*v) : app::ArgValue(std::monostate{}); };
    return call("email_commit_mailbox", {opt(account), std::monostate{}, std::string("imap"), address, host, user,
                                         password, opt(since), std::move(folders)});
  }

  /// Signs a Microsoft 365 mailbox in through the stand-in browser and commits it with `folders`;
  /// its account id.
  std::string commit_graph(const email::graph::Settings& settings, std::vector<std::string> folders) {
    auto begun = email::commands::begin_graph(
        settings,
        [&settings](const std::string& url) -> base::Result<void> {
          fake_browser_visit(url, settings.extra_ca_file);
          return {};
        },
        app_.state<email::EmailState>());
    EXPECT_TRUE(begun.ok()) << (begun.ok() ? "" : begun.error());
    if (!begun.ok()) return {};
    auto committed = call("email_commit_mailbox", {std::monostate{}, (*begun)["pendingId"].get<std::string>(),
                                                   std::string("graph"), std::string("ana.silva@firma.pt"), std::string(),
                                                   std::string(), std::string(), std::monostate{}, std::move(folders)});
    EXPECT_TRUE(committed.ok()) << (committed.ok() ? "" : committed.error());
    return committed.ok() ? (*committed)["id"].get<std::string>() : std::string();
  }

  app::Outcome sync(const std::string& account) { return call("email_sync", {account}); }

  /// The provider message ids listed for the account (all folders), sorted.
  std::vector<std::string> listed(const std::string& account) {
    auto rows = call("email_list_messages", {account, std::monostate{}});
    EXPECT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r["providerMessageId"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  /// The "email-sync" events of the account so far, as "kind" or "kind: message".
  std::vector<std::string> sync_events(const std::string& account) {
    std::lock_guard<std::mutex> g(events_lock_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name != "email-sync" || payload["accountId"] != account) continue;
      std::string line = payload["kind"].get<std::string>();
      if (!payload["message"].is_null()) line += ": " + payload["message"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  /// The account's status record as listed.
  framework::Json status_of(const std::string& account) {
    auto rows = call("email_list_accounts", {});
    if (rows.ok()) {
      for (const auto& r : *rows)
        if (r["id"] == account) return r;
    }
    return nullptr;
  }

  app::CommandHandlers handlers_;
};

}  // namespace test_support
