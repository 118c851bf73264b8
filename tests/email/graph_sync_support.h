#pragma once
// A Microsoft 365 mailbox synchronised run by run into a real cache file, against the fake
// Microsoft services: each run reads the stored cursors, synchronises and stores as the
// synchronisation run does, without the application around it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/email/cache.h"
#include "src/email/graph_entry.h"
#include "src/email/sync.h"
#include "tests/email/cache_file_fixture.h"
#include "tests/email/graph_test_settings.h"
#include "tests/support/fake_microsoft.h"

namespace email_test {

class GraphSyncTest : public CacheFileTest {
 protected:
  static constexpr const char* kAccount = "acc-ms";

  void SetUp() override {
    open_cache("quendra-graph-sync", "email.sqlite");
    settings_ = test_support::fake_settings(fake_, [] { return std::int64_t{1715677200}; });
    auto [access, refresh] = fake_.issue_tokens();
    secret_ = email::secrets::GraphSecret{refresh, access, 1715677200 + 3600};
  }

  /// One run of at most `limit` items: "" on success, else the run's error.
  std::string run(const std::vector<std::string>& selection, std::size_t limit = 40,
                  const std::optional<std::string>& since = std::nullopt) {
    auto cursors = email::sync::graph_cursors(db(), kAccount);
    if (!cursors.ok()) return cursors.error();
    auto fetched = email::graph::sync_mailbox(settings_, secret_, selection, *cursors, since, limit);
    if (!fetched.ok()) return fetched.error();
    std::size_t taken = 0;  // warnings about a folder take no place
    for (const auto& item : fetched->items) taken += !item.provider_message_id.empty();
    if (taken > limit) return "the run took more than its limit";
    secret_ = fetched->secret;
    auto stored = email::sync::store_graph(db(), kAccount, fetched->items, fetched->cursors);
    return stored.ok() ? "" : stored.error();
  }

  /// Folder display path of every listed (not vanished) message, by provider message id; an id
  /// listed twice shows as "twice".
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> out;
    auto rows = email::cache::list_messages(db(), kAccount, std::nullopt);
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& m : *rows) {
      auto [it, fresh] = out.emplace(m.provider_message_id, m.folder);
      if (!fresh) it->second = "twice";
    }
    return out;
  }

  std::optional<std::string> cursor_of(const std::string& folder) {
    auto state = email::cache::folder_state(db(), kAccount, folder);
    return state.ok() ? state->delta_cursor : std::nullopt;
  }

  /// Content requests made so far for one message.
  std::size_t fetches(const std::string& id) { return fake_.count("/v1.0/me/messages/" + id + "/$value"); }

  test_support::FakeMicrosoft fake_;
  email::graph::Settings settings_;
  email::EmailSecret secret_;
};

/// A plain message whose Message-ID is made from `n`.
inline std::string ms_message(const std::string& n) {
  return "From: Rui Costa <rui@cliente.pt>\r\nTo: ana.silva@firma.pt\r\nSubject: Processo " + n +
         "\r\nMessage-ID: <" + n + "@cliente.pt>\r\nDate: Tue, 14 May 2024 09:00:00 +0000\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nMensagem " + n + ".\r\n";
}

}  // namespace email_test
