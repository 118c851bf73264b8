// The connections of Microsoft conversations: a run, a folder listing and a mailbox test each
// reach the fake services over one kept connection, closed when the conversation ends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/email/graph_entry.h"
#include "src/email/graph_sync.h"
#include "src/email/ms_signin.h"
#include "tests/email/graph_test_settings.h"
#include "tests/support/fake_microsoft.h"

namespace {

using email::secrets::GraphSecret;
using namespace email::graph;

/// Waits up to two seconds for the fake to have no open connection.
bool all_closed(const test_support::FakeMicrosoft& fake) {
  for (int i = 0; i < 400 && fake.open_connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fake.open_connections() == 0;
}

TEST(GraphConnections, EachConversationUsesOneConnectionAndClosesIt) {
  test_support::FakeMicrosoft fake;
  fake.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  fake.add_folder("CLI", "Clientes", "INBOX");
  for (int i = 0; i < 45; ++i)
    fake.add_message("INBOX", "AAMkAD" + std::to_string(i) + "=", "2024-05-14T09:" + std::to_string(10 + i) + ":00Z",
                     "From: Rui Costa <rui@cliente.pt>\r\nSubject: Processo " + std::to_string(i) +
                         "\r\nMessage-ID: <" + std::to_string(i) + "@cliente.pt>\r\n\r\nMensagem.\r\n");
  constexpr std::int64_t kNow = 1715677200;
  const Settings settings = test_support::fake_settings(fake, [] { return kNow; });
  auto [access, refresh] = fake.issue_tokens();
  // An expired access token: each conversation starts with the token endpoint.
  const email::EmailSecret secret = GraphSecret{refresh, access, kNow - 60};

  struct Case {
    const char* name;
    std::function<bool()> converse;
    std::size_t least_requests;
  } cases[] = {
      {"a synchronisation run of 40 messages",
       [&] {
         auto r = sync_mailbox(settings, secret, {"INBOX"}, {}, std::nullopt, 40);
         EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
         return r.ok() && r->items.size() == 40;
       },
       43},
      {"a folder listing", [&] { return mailbox_folders(settings, secret).ok(); }, 3},
      {"a mailbox test", [&] { return test_mailbox(settings, secret).ok(); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_log();
    const int before = fake.connections();
    ASSERT_TRUE(c.converse());
    EXPECT_GE(fake.requests().size(), c.least_requests);
    EXPECT_EQ(fake.connections() - before, 1);
    EXPECT_TRUE(all_closed(fake)) << "the conversation's end closes its connection";
  }
}

TEST(GraphConnections, ASynchronisationAndASignInRunAtOnce) {
  test_support::FakeMicrosoft fake;
  fake.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  for (int i = 0; i < 40; ++i)
    fake.add_message("INBOX", "AAMkAD" + std::to_string(i) + "=", "2024-05-14T09:" + std::to_string(10 + i) + ":00Z",
                     "From: Rui Costa <rui@cliente.pt>\r\nSubject: Processo " + std::to_string(i) + "\r\n\r\nMensagem.\r\n");
  constexpr std::int64_t kNow = 1715677200;
  const Settings settings = test_support::fake_settings(fake, [] { return kNow; });
  auto [access, refresh] = fake.issue_tokens();
  const email::EmailSecret secret = GraphSecret{refresh, access, kNow - 60};

  std::size_t synced = 0;
  std::string sync_error, signin_error, address;
  std::thread sync([&] {
    auto r = sync_mailbox(settings, secret, {"INBOX"}, {}, std::nullopt, 40);
    if (r.ok()) synced = r->items.size();
    else sync_error = r.error();
  });
  std::thread signin([&] {
    auto r = sign_in(settings, [&](const std::string& url) -> base::Result<void> {
      test_support::fake_browser_visit(url, settings.extra_ca_file);
      return {};
    });
    if (r.ok()) address = r->address;
    else signin_error = r.error();
  });
  sync.join();
  signin.join();
  EXPECT_EQ(sync_error, "");
  EXPECT_EQ(synced, 40u);
  EXPECT_EQ(signin_error, "");
  EXPECT_EQ(address, "ana.silva@firma.pt");
  EXPECT_TRUE(all_closed(fake));
}

}  // namespace
