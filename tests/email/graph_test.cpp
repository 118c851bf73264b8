// The Microsoft 365 client against the fake identity platform and Graph over loopback TLS:
// requests and throttling, tokens, the folder tree and the folder synchronisation.

#include <gtest/gtest.h>

#include <set>

#include "base/compiler_bugs.h"
#include "src/email/graph_cursor.h"
#include "src/email/graph_folders.h"
#include "src/email/graph_request.h"
#include "src/email/graph_sync.h"
#include "src/email/graph_token.h"
#include "src/email/ms_signin.h"
#include "tests/email/graph_test_settings.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/fixture_file.h"

namespace {

using email::EmailSecret;
using email::secrets::GraphSecret;
using namespace email::graph;
using test_support::FakeMicrosoft;
using test_support::MsFault;

// A minimal mail whose subject, Message-ID and text carry n, so that a test can tell which message
// it got back. Later tests also compare its raw bytes.
std::string message(const std::string& n) {
  return "From: Rui Costa <rui@cliente.pt>\r\nTo: ana.silva@firma.pt\r\nSubject: Processo " + n +
         "\r\nMessage-ID: <" + n + "@cliente.pt>\r\nDate: Tue, 14 May 2024 09:00:00 +0000\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nMensagem " + n + ".\r\n";
}

// Each test has its own fake service, clock and token pair. The clock is the plain number now_,
// which the settings read through a lambda, so a test could move it at will; pauses_ records the
// waits that the client asks for. The token is good for an hour, well past the renewal margin, so
// no token request is sent unless a test shortens that or asks for one.
class GraphTest : public ::testing::Test {
 protected:
  GraphTest() {
    settings_ = test_support::fake_settings(fake_, [this] { return now_; }, &pauses_);
    auto [access, refresh] = fake_.issue_tokens();
    secret_ = GraphSecret{refresh, access, now_ + 3600};
  }

  std::string token() const { return std::get<GraphSecret>(secret_).access_token; }

  FakeMicrosoft fake_;
  Settings settings_;
  std::int64_t now_ = 1715677200;
  std::vector<std::int64_t> pauses_;
  EmailSecret secret_;
};

// ---- requests ----

TEST_F(GraphTest, RequestsCarryTheBearerTokenAndTheImmutableIdPreference) {
  auto profile = graph_get(settings_, token(), settings_.graph_base + "/me?$select=mail,userPrincipalName");
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ((*profile)["mail"], "ana.silva@firma.pt");
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1.0/me?$select=mail,userPrincipalName");
  EXPECT_EQ(seen[0].authorization, "Bearer " + token());
  // Graph normally gives a message a new id when it moves to another folder; with this preference
  // the id stays the same, so a stored id remains usable.
  EXPECT_EQ(seen[0].prefer, "IdType=\"ImmutableId\"");
}

TEST_F(GraphTest, RetryAfterValues) {
  // Whole seconds, with one optional plus sign, are taken and capped at 30, so "120" gives 30 and
  // "+5" gives 5. The other cases fall back to 2: negative or fractional numbers, a date, a
  // leading blank and a number too large to hold.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {"120", 30}, {"0", 0}, {"+5", 5}, {"-1", 2}, {"1.5", 2}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
      {std::nullopt, 2}, {"", 2}, {"+", 2}, {"++5", 2}, {" 5", 2}, {"99999999999999999999999", 2}, {"30", 30}};
  for (const auto& [value, seconds] : cases) EXPECT_EQ(retry_after_seconds(value), seconds) << value.value_or("(none)");
}

TEST_F(GraphTest, ThrottlingIsRetriedThreeTimesThenReported) {
  // One first attempt and three retries use up the four answers. The first asks for 120 seconds
  // and is held to 30, the others ask for 1; no pause follows the fourth, because it is reported.
  for (int i = 0; i < 4; ++i) fake_.fail_next({"/v1.0/me", 429, "", {{"Retry-After", i == 0 ? "120" : "1"}}});
  auto answer = graph_bytes(settings_, token(), settings_.graph_base + "/me");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Microsoft Graph returned 429 Too Many Requests");
  EXPECT_EQ(fake_.count("/v1.0/me"), 4u);
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{30, 1, 1}));

  // A success after throttling is returned; a 401 is not retried.
  pauses_.clear();
  fake_.clear_log();
  fake_.fail_next({"/v1.0/me", 429, "", {}});
  auto later = graph_get(settings_, token(), settings_.graph_base + "/me");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{2}));
  fake_.clear_log();
  // The fake does not know this token and answers 401. One request in the log shows that there was
  // no second try.
  auto refused = graph_get(settings_, "expired", settings_.graph_base + "/me");
  EXPECT_EQ(refused.error(), "Microsoft Graph returned 401 Unauthorized");
  EXPECT_EQ(fake_.count("/v1.0/me"), 1u);
}

TEST_F(GraphTest, BodiesAndTheirFaults) {
  // Without content, graph_bytes succeeds with an empty string, while graph_get has to parse JSON
  // and fails.
  fake_.fail_next({"/v1.0/me", 204, "", {}});
  auto empty = graph_bytes(settings_, token(), settings_.graph_base + "/me");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  fake_.fail_next({"/v1.0/me", 200, "", {}});
  EXPECT_EQ(graph_get(settings_, token(), settings_.graph_base + "/me").error(), "EOF while parsing a value at line 1 column 0");
  fake_.fail_next({"/v1.0/me", 200, "{\"a\":1}\n x", {}});
  EXPECT_EQ(graph_get(settings_, token(), settings_.graph_base + "/me").error(), "trailing characters at line 2 column 1");
  // Deep nesting must end in an error: a parser that followed 100,000 brackets by recursion could
  // run out of stack.
  fake_.fail_next({"/v1.0/me", 200, std::string(100000, '[') + std::string(100000, ']'), {}});
  EXPECT_EQ(graph_get(settings_, token(), settings_.graph_base + "/me").error(), "recursion limit exceeded");
  fake_.fail_next({"/v1.0/me", 503, "{}", {}});
  EXPECT_EQ(graph_get(settings_, token(), settings_.graph_base + "/me").error(), "Microsoft Graph returned 503 Service Unavailable");
  // Codes from 200 to 299 count as success, even one without a meaning of its own. 599 is an error
  // without a standard reason phrase, so a placeholder takes its place in the text.
  fake_.fail_next({"/v1.0/me", 299, "{}", {}});
  EXPECT_TRUE(graph_get(settings_, token(), settings_.graph_base + "/me").ok());
  fake_.fail_next({"/v1.0/me", 599, "{}", {}});
  EXPECT_EQ(graph_get(settings_, token(), settings_.graph_base + "/me").error(), "Microsoft Graph returned 599 <unknown status code>");
}

TEST_F(GraphTest, NumbersBeyondADoubleAreMalformedAnswers) {
  // Each answer carries a number no double holds, in a member nobody reads; the answer is refused
  // with the text of a malformed one, whichever reader meets it.
  fake_.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  const auto answer = [](const std::string& name) {
    return test_support::read_fixture("fuzz/graph_answers/" + name + "_out_of_range.json").value_or("(missing)");
  };
  const std::string huge_integer = "1" + std::string(400, '0');
  enum class Reader { Token, Folders, Delta, Backfill, Profile };
  struct Case {
    Reader reader;
    std::string prefix;  // the request the scripted answer goes to
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reader::Token, "", answer("token"), "error decoding response body"},
      {Reader::Token, "", R"({"access_token":"a","expires_in":)" + huge_integer + "}", "error decoding response body"},
      {Reader::Folders, "/v1.0/me/mailFolders?", answer("folders_page"), "invalid number at line 1 column 237"},
      {Reader::Folders, "/v1.0/me/mailFolders/INBOX/childFolders", R"({"value":[],"x":-1e400})",
       "invalid number at line 1 column 21"},
      {Reader::Delta, "/v1.0/me/mailFolders/INBOX/messages/delta", answer("delta_page"), "invalid number at line 2 column 156"},
      {Reader::Backfill, "/v1.0/me/mailFolders/INBOX/messages?", R"({"value":[{"id":"b0","n":1E+400}]})",
       "invalid number at line 1 column 30"},
      {Reader::Profile, "/v1.0/me", answer("profile"), "invalid number at line 1 column 547"},
  };
  for (const Case& c : cases) {
    std::string error;
    switch (c.reader) {
      case Reader::Token: {
        fake_.script_token_answer(200, c.body);
        auto renewed = ensure_fresh(settings_, GraphSecret{"r", "a", 0});
        error = renewed.ok() ? "" : renewed.error();
        break;
      }
      case Reader::Folders:
      case Reader::Delta:
      case Reader::Backfill: {
        fake_.fail_next({c.prefix, 200, c.body, {}});
        const std::optional<std::string> cursor =
            c.reader == Reader::Backfill ? std::optional<std::string>("backfill:2024-05-01T00:00:00Z") : std::nullopt;
        auto run = sync_folders(settings_, secret_, {"INBOX"}, {{"INBOX", cursor}}, std::nullopt, 40);
        error = run.ok() ? "" : run.error();
        break;
      }
      case Reader::Profile: {
        fake_.fail_next({c.prefix, 200, c.body, {}});
        auto address = profile_address(settings_, token());
        error = address.ok() ? "" : address.error();
        break;
      }
    }
    EXPECT_EQ(error, c.error) << c.body;
    EXPECT_EQ(fake_.count(c.prefix.empty() ? "/common/oauth2/v2.0/token" : c.prefix), 1u) << c.body;
    fake_.clear_log();
  }
}

TEST(GraphJson, SixtyFourLevelsAreReadAndTheSixtyFifthRefused) {
  auto nested = [](int levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  EXPECT_TRUE(parse_json(nested(64, "\"[[\"")).ok());  // brackets inside a string are text
  EXPECT_EQ(parse_json(nested(65, "")).error(), "recursion limit exceeded");
  // Objects count like arrays. The opening part is an object, an array and an object, three
  // levels, and 62 more make 65, one over the limit.
  EXPECT_EQ(parse_json(R"({"a":[{"b":)" + nested(62, "1") + "}]}").error(), "recursion limit exceeded");
}

TEST_F(GraphTest, TheTokenGoesOnlyUnderTheGraphBase) {
  const std::string base = settings_.graph_base;
  const std::string other_port = "https://127.0.0.1:" + std::to_string(fake_.port() + 1) + "/v1.0/me";
  // Each address misses the base in its own way: another port, the sign-in service, a path that
  // climbs out by "..", a longer last segment that merely starts like the base, plain http, and
  // another host. A simple comparison of prefixes would let the one with ".." and the longer
  // segment through.
  for (const std::string& url : {other_port, fake_.login_base() + "/v2.0/me", base + "/../me", base + "x/me",
                                 std::string("http") + base.substr(5) + "/me", std::string("https://evil.example/v1.0/me")}) {
    auto answer = graph_bytes(settings_, token(), url);
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error(), "refused a Microsoft Graph address outside " + base) << url;
    EXPECT_EQ(answer.error().find(token()), std::string::npos);
  }
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_TRUE(under_graph_base(settings_, base + "/me/mailFolders?$top=1"));
}

TEST_F(GraphTest, ConnectionFailuresNameTheAddress) {
  Settings closed = settings_;
  closed.graph_base = "https://127.0.0.1:1/v1.0";
  closed.login_base = "https://127.0.0.1:1";
  auto answer = graph_bytes(closed, token(), closed.graph_base + "/me");
  ASSERT_FALSE(answer.ok());
  // Just the start is compared, since the cause that follows can differ between systems.
  EXPECT_EQ(answer.error().rfind("error sending request for url (https://127.0.0.1:1/v1.0/me)", 0), 0u) << answer.error();
  auto t = token_request(closed, "grant_type=x");
  EXPECT_EQ(t.error().rfind("error sending request for url (https://127.0.0.1:1/common/oauth2/v2.0/token)", 0), 0u) << t.error();
}

// ---- tokens ----

TEST_F(GraphTest, TokenAnswers) {
  struct Case {
    std::string body;
    bool readable;
    std::optional<std::string> refresh;
    std::int64_t expires_in;
  };
  // The lifetime must be written as an integer that fits 64 signed bits: 9223372036854775807
  // passes and one more fails, and so do 3599.0 and 36e2, although both are whole numbers. A wrong
  // type or a repeated access token makes the answer unreadable, while a null refresh token counts
  // as absent and the unknown token_type is ignored.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3599,"token_type":"Bearer"})", true, "r", 3599},
      {R"({"access_token":"a","refresh_token":null,"expires_in":-5})", true, std::nullopt, -5},
      {R"({"access_token":"a","expires_in":9223372036854775807})", true, std::nullopt, INT64_MAX},
      {R"({"access_token":"a","expires_in":9223372036854775808})", false, {}, 0},
      {R"({"access_token":"a","expires_in":3599.0})", false, {}, 0},
      {R"({"access_token":"a","expires_in":36e2})", false, {}, 0},
      {R"({"access_token":"a","expires_in":"3599"})", false, {}, 0},
      {R"({"access_token":"a"})", false, {}, 0},
      {R"({"expires_in":1})", false, {}, 0},
      {R"({"access_token":"a","access_token":"b","expires_in":1})", false, {}, 0},
      {R"({"access_token":5,"expires_in":1})", false, {}, 0},
      {R"({"access_token":"a","refresh_token":7,"expires_in":1})", false, {}, 0},
      {R"(["a","r",1])", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    auto t = read_token_response(c.body);
    ASSERT_EQ(t.has_value(), c.readable) << c.body;
    if (!t) continue;
    EXPECT_EQ(t->refresh_token, c.refresh) << c.body;
    EXPECT_EQ(t->expires_in, c.expires_in) << c.body;
  }
  // Through the endpoint: an unreadable answer and a refusal, whatever the body says.
  fake_.script_token_answer(200, R"({"access_token":"a","expires_in":"soon"})");
  EXPECT_EQ(token_request(settings_, "grant_type=refresh_token").error(), "error decoding response body");
  // The body would be readable on its own, so the error shows that the status is judged first.
  fake_.script_token_answer(400, R"({"access_token":"a","expires_in":1})");
  EXPECT_EQ(token_request(settings_, "grant_type=refresh_token").error(), "Microsoft token request failed");
}

// The margin is 60 seconds with the limit included: a token with 61 seconds left is returned as it
// is, one with 60 is renewed. The renewed secret is a return value and the one passed in stays as
// it was, so a caller has to store the result.
TEST_F(GraphTest, EnsureFreshRenewsWithinTheMargin) {
  // 61 seconds left: nothing is sent.
  std::get<GraphSecret>(secret_).expires_at = now_ + 61;
  auto same = ensure_fresh(settings_, secret_);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, secret_);
  EXPECT_EQ(fake_.count("/common"), 0u);

  // 60 seconds left: renewed with the refresh-token form, the answer's lifetime counted from now.
  std::get<GraphSecret>(secret_).expires_at = now_ + 60;
  const std::string old_refresh = std::get<GraphSecret>(secret_).refresh_token;
  auto renewed = ensure_fresh(settings_, secret_);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  const auto& g = std::get<GraphSecret>(*renewed);
  EXPECT_EQ(g.access_token, fake_.access_token());
  EXPECT_EQ(g.refresh_token, fake_.refresh_token());
  // The expiry is an absolute time: the answer's 3599 seconds added to the clock, not to the old
  // expiry.
  EXPECT_EQ(g.expires_at, now_ + 3599);
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The whole form is compared, so the order of the fields counts too. The blank between the
  // scopes is sent as %20 rather than as the plus sign that many form encoders use.
  EXPECT_EQ(sent[0].body, "client_id=5f0c1f7e-2b7a-4f0e-9d55-1b1d3c6a7e21&grant_type=refresh_token&refresh_token=" +
                              urlencoding(old_refresh) + "&scope=https%3A%2F%2F127.0.0.1%3A" +
                              std::to_string(fake_.port()) + "%2FMail.Read%20offline_access");

  // An answer without a refresh token keeps the old one; secret_from_token gives "" then.
  fake_.script_token_answer(200, R"({"access_token":"new","expires_in":100})");
  // An expiry of 0 is long past, which forces the renewal; the answer's 100 seconds then give now_
  // + 100.
  auto kept = ensure_fresh(settings_, GraphSecret{"keep-me", "old", 0});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(std::get<GraphSecret>(*kept), (GraphSecret{"keep-me", "new", now_ + 100}));
  EXPECT_EQ(std::get<GraphSecret>(secret_from_token(settings_, TokenResponse{"t", std::nullopt, 10})),
            (GraphSecret{"", "t", now_ + 10}));

  // A refused refresh is the token request's text; IMAP secrets pass untouched.
  fake_.refuse_refresh(true);
  EXPECT_EQ(ensure_fresh(settings_, GraphSecret{"r", "a", 0}).error(), "Microsoft token request failed");
  // Refreshes are still refused here, so success shows that no renewal is tried for an IMAP
  // secret.
  EmailSecret imap = email::secrets::ImapSecret{"u", "p", "h"};
  EXPECT_EQ(*ensure_fresh(settings_, imap), imap);
  EXPECT_EQ(access_of(imap).error(), "mailbox is not a Microsoft 365 account");
}

TEST_F(GraphTest, Urlencoding) {
  // Bytes are encoded, not characters: é is two bytes in UTF-8 and becomes %C3%A9. Letters,
  // digits, hyphen, dot, underscore and tilde stay as they are, and the slash is encoded like
  // other punctuation.
  EXPECT_EQ(urlencoding("a b+c/é~"), "a%20b%2Bc%2F%C3%A9~");
  EXPECT_EQ(urlencoding(""), "");
  EXPECT_EQ(urlencoding("Az09-._~:?&="), "Az09-._~%3A%3F%26%3D");
}

// ---- the folder tree ----

TEST_F(GraphTest, FolderTreeOrderPagingAndDefaults) {
  // Four top-level folders at two to a page make the client follow one next link, although its own
  // request asks for 100.
  fake_.set_folder_page_size(2);
  fake_.add_folder("A", "Caixa de Entrada", "", "inbox");
  fake_.add_folder("B", "Clientes");
  // The well-known name is in mixed case and still leaves the folder unchecked, so the comparison
  // ignores case.
  fake_.add_folder("J", "Lixo", "", "JunkEmail");
  fake_.add_folder("T", "Itens Eliminados", "", "deleteditems");
  fake_.add_folder("A1", "2024", "A");
  // This folder has no well-known name; it is left unchecked for its display name alone.
  fake_.add_folder("A2", "Spam", "A");
  // Names are joined with a slash and not escaped, so one inside a name looks like another level,
  // and the empty name below gives "Clientes/" and "Clientes//Sub".
  fake_.add_folder("X", "Tribunal/Lisboa", "A1");
  fake_.add_folder("B1", "", "B");
  fake_.add_folder("B1a", "Sub", "B1");
  auto listed = list_choices(settings_, secret_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> got;
  for (const auto& c : listed->first) got.push_back(c.id + "=" + c.name + (c.checked ? "+" : "-"));
  // A level is listed whole before the walk goes down into its first folder: A1 and A2 come before
  // X, the child of A1, and X comes before B1, which belongs to the second top-level folder.
  EXPECT_EQ(got, (std::vector<std::string>{"A=Caixa de Entrada+", "B=Clientes+", "J=Lixo-", "T=Itens Eliminados-",
                                           "A1=Caixa de Entrada/2024+", "A2=Caixa de Entrada/Spam-",
                                           "X=Caixa de Entrada/2024/Tribunal/Lisboa+",
                                           "B1=Clientes/+", "B1a=Clientes//Sub+"}));
  // Two top-level pages, then one child request per folder (pages of two).
  EXPECT_EQ(fake_.count("/v1.0/me/mailFolders?"), 2u);
  EXPECT_EQ(fake_.count("/v1.0/me/mailFolders/"), 9u);
  EXPECT_EQ(fake_.requests()[0].target, "/v1.0/me/mailFolders?$top=100&$select=id,displayName,wellKnownName");
}

TEST_F(GraphTest, FolderPagesOfUnexpectedShape) {
  const std::string top = "/v1.0/me/mailFolders?";
  struct Case {
    std::string page;
    std::string error;  // "" = lists without error
  };
  // The outer shape is read leniently: a value that is no list, an answer that is no object and a
  // next link that is no text give no error. The entries are read strictly, either as objects with
  // a displayName or as lists of exactly three fields, and the error texts are compared word for
  // word.
  const std::vector<Case> cases = {
      {R"({"value":[{"id":"A","displayName":"Caixa","childFolderCount":0}]})", ""},
      {R"({"value":[["A","Caixa",null]]})", ""},
      {R"({"value":{}})", ""},
      {R"([])", ""},
      {R"({"value":[],"@odata.nextLink":7})", ""},
      {R"({"value":[{"id":"A"}]})", "missing field `displayName`"},
      {R"({"value":[{"id":"A","displayName":3}]})", "invalid type: integer `3`, expected a string"},
      {R"({"value":[{"id":"A","displayName":"x","wellKnownName":false}]})", "invalid type: boolean `false`, expected a string"},
      {R"({"value":["A"]})", "invalid type: string \"A\", expected struct GraphFolderJson"},
      {R"({"value":[["A","x"]]})", "invalid length 2, expected struct GraphFolderJson with 3 elements"},
      {R"({"value":[],"@odata.nextLink":"https://evil.example/v1.0/me/mailFolders"})",
       "refused a Microsoft Graph address outside " + settings_.graph_base},
  };
  for (const Case& c : cases) {
    fake_.fail_next({top, 200, c.page, {}});
    auto listed = list_folders(settings_, token());
    if (c.error.empty()) EXPECT_TRUE(listed.ok()) << c.page << ": " << (listed.ok() ? "" : listed.error());
    else EXPECT_EQ(listed.ok() ? "" : listed.error(), c.error) << c.page;
    fake_.clear_log();
  }
  // A child page answered 404 fails the whole listing.
  fake_.add_folder("A", "Caixa");
  fake_.fail_next({"/v1.0/me/mailFolders/A/childFolders", 404, "{}", {}});
  EXPECT_EQ(list_folders(settings_, token()).error(), "Microsoft Graph returned 404 Not Found");
}

TEST_F(GraphTest, EndlessFolderPagingIsBounded) {
  // Every page names itself as the next one.
  const std::string self = settings_.graph_base + "/me/mailFolders?$top=100&$select=id,displayName,wellKnownName";
  // An empty page that links to itself gives the client nothing else to stop at, so the number of
  // pages has to end the loop. The last scripted answer still names a next page, which is what
  // breaks the limit.
  for (std::size_t i = 0; i < kMaxPagesPerLevel; ++i)
    fake_.fail_next({"/v1.0/me/mailFolders?", 200, R"({"value":[],"@odata.nextLink":")" + self + "\"}", {}});
  auto listed = list_folders(settings_, token());
  EXPECT_EQ(listed.error(), "Microsoft folder listing has more than 1000 pages on one level");
}

TEST_F(GraphTest, TheFolderTreeIsWalkedTwoHundredAndFiftySixLevelsDeep) {
  // A chain of nested folders: 256 levels are listed, the 257th is refused.
  const auto chain = [](FakeMicrosoft& fake, int from, int to, const std::string& name) {
    for (int i = from; i < to; ++i)
      fake.add_folder("AAMkF" + std::to_string(i) + "=", name + std::to_string(i), i == 0 ? "" : "AAMkF" + std::to_string(i - 1) + "=");
  };
  chain(fake_, 0, 256, "N");
  auto deepest = list_folders(settings_, token());
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  ASSERT_EQ(deepest->size(), 256u);
  const std::string& path = deepest->back().path;
  EXPECT_EQ(path.rfind("N0/N1/N2/", 0), 0u);
  EXPECT_EQ(path.substr(path.size() - 10), "/N254/N255");
  EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 255);

  chain(fake_, 256, 257, "N");
  fake_.clear_log();
  auto refused = list_folders(settings_, token());
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "Microsoft folder listing has more than 256 levels");
  EXPECT_EQ(fake_.count("/v1.0/me/mailFolders/"), 256u);

  // 2,000 levels of 200-character names: refused at the bound, before the paths of the levels
  // below it are ever built.
  FakeMicrosoft deep;
  const Settings deep_settings = test_support::fake_settings(deep, [this] { return now_; });
  chain(deep, 0, 2000, std::string(200, 'p'));
  const auto start = std::chrono::steady_clock::now();
  auto long_names = list_folders(deep_settings, deep.issue_tokens().first);
  EXPECT_EQ(long_names.ok() ? "" : long_names.error(), "Microsoft folder listing has more than 256 levels");
  EXPECT_EQ(deep.count("/v1.0/me/mailFolders/"), 256u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- the folder synchronisation ----

TEST_F(GraphTest, BackfillTakesEveryMessageOfASharedSecond) {
  // Three messages on days of their own, then `shared` received in one second; pages of five.
  auto walk = [this](const std::string& folder_id, int shared) {
    fake_.add_folder(folder_id, folder_id);
    // Newest first, the three single days come before the shared second. With four messages in
    // that second, the first page of five holds 3 + 2, and the next one asks for
    // 2024-04-10T10:00:00Z again and gets all 4. With nine, the second page is filled by that one
    // second, and asking for it once more would give the same page; by then 3 + 5 = 8 messages are
    // taken.
    for (int i = 0; i < 3 + shared; ++i) {
      const std::string id = folder_id + std::to_string(i);
      fake_.add_message(folder_id, id, i < 3 ? "2024-04-2" + std::to_string(i) + "T10:00:00Z" : "2024-04-10T10:00:00Z", message(id));
    }
    const GraphFolder folder{folder_id, folder_id, folder_id, {}};
    // Each step's cursor is the input of the next one. The walk starts later than the messages,
    // and an empty cursor ends it.
    std::optional<std::string> cursor = "backfill:2024-05-01T00:00:00Z";
    // A set, because a page that repeats the boundary second delivers some messages twice.
    std::set<std::string> taken;
    for (int steps = 0; cursor && !cursor->empty(); ++steps) {
      if (steps == 10) ADD_FAILURE() << "the backfill does not finish";
      if (steps == 10) break;
      auto step = sync_folder(settings_, token(), folder, cursor, std::nullopt, 5);
      // The lambda returns a value, so ASSERT_TRUE, which returns without one, cannot be used;
      // EXPECT_TRUE and a break take its place.
      EXPECT_TRUE(step.ok());
      if (!step.ok()) break;
      for (const auto& m : step->items) taken.insert(m.provider_message_id);
      cursor = step->cursor;
    }
    return taken.size();
  };
  // The second straddles the first page's end: the next page asks for it again, and all arrive.
  EXPECT_EQ(walk("F", 4), 7u);
  // A second with more messages than a page: the walk still ends, going on strictly before it.
  EXPECT_GE(walk("G", 9), 8u);
}

TEST(GraphCursor, StoredFormsAreReadAndWrittenBack) {
  const std::string link = "https://graph.example/v1.0/me/mailFolders/A/messages/delta?$deltatoken=7";
  const FolderCursor fresh{FeedPosition{}, std::nullopt};
  struct Case {
    std::optional<std::string> stored;
    FolderCursor read;
    std::string written;  // the same cursor written back
  };
  const std::vector<Case> cases = {
      {std::nullopt, fresh, ""},
      {"", fresh, ""},
      {link, {FeedPosition{link, {}, std::nullopt}, std::nullopt}, link},
      {"backfill:2024-05-02T08:30:00Z", {std::nullopt, BackfillPosition{"2024-05-02T08:30:00Z", false, {}}},
       "backfill:2024-05-02T08:30:00Z"},
      // Forms of earlier versions: "<" reads as "that second included, none of it taken".
      {"backfill:backfill:<2024-05-02T08:30:00Z", {std::nullopt, BackfillPosition{"2024-05-02T08:30:00Z", false, {}}},
       "backfill:2024-05-02T08:30:00Z"},
      {"resume:3:4:AQMk" + link, {FeedPosition{link, {}, std::make_pair(std::size_t{3}, std::string("AQMk"))}, std::nullopt}, ""},
      {"graph:f" + std::to_string(link.size()) + ":" + link + "e2:x1e4:AA=Bb20:2024-05-02T08:30:00Zk1:z",
       {FeedPosition{link, {"x1", "AA=B"}, std::nullopt}, BackfillPosition{"2024-05-02T08:30:00Z", false, {"z"}}}, ""},
      {"graph:f0:e1:q", {FeedPosition{"", {"q"}, std::nullopt}, std::nullopt}, ""},
      {"graph:B20:2024-05-02T08:30:00Z", {std::nullopt, BackfillPosition{"2024-05-02T08:30:00Z", true, {}}}, ""},
      // Parts that would read as another form when written short stay in the state form.
      {"graph:f12:backfill:xyz", {FeedPosition{"backfill:xyz", {}, std::nullopt}, std::nullopt}, ""},
      {"graph:b2:<x", {std::nullopt, BackfillPosition{"<x", false, {}}}, ""},
      {"graph:b10:backfill:x", {std::nullopt, BackfillPosition{"backfill:x", false, {}}}, ""},
  };
  for (const Case& c : cases) {
    const std::string shown = c.stored.value_or("(absent)");
    EXPECT_EQ(read_cursor(c.stored), c.read) << shown;
    if (!c.read.feed || !c.read.feed->after) {
      const std::string again = write_cursor(c.read);
      EXPECT_EQ(again, c.written.empty() && c.stored ? *c.stored : c.written) << shown;
      EXPECT_EQ(read_cursor(again), c.read) << shown;
    }
  }
}

TEST(GraphCursor, BrokenOrOversizedCursorsStartTheFolderAfresh) {
  const FolderCursor fresh{FeedPosition{}, std::nullopt};
  std::string many = "graph:f0:";
  for (std::size_t i = 0; i <= kMaxExaminedIds; ++i) many += "e1:x";
  const std::vector<std::string> broken = {
      "graph:",                                       // no part at all
      "graph:f5:abc",                                 // shorter than announced
      "graph:f99999999999999999999999:a",             // a length beyond 64 bits
      "graph:f18446744073709551615:a",                // the largest length: no overflow past the text
      "graph:f:a", "graph:fx:a", "graph:f-1:a",       // no or no decimal length
      "graph:e1:x",                                   // an examined id without its page
      "graph:k1:x",                                   // a known id without its backfill
      "graph:b0:",                                    // an empty date-time
      "graph:f0:f0:",                                 // the page twice
      "graph:z1:x",                                   // an unknown part
      many,                                           // more examined ids than kept
      "graph:b20:2024-05-02T08:30:00Zk" + std::to_string(kMaxCursorId + 1) + ":" + std::string(kMaxCursorId + 1, 'i'),
      "resume:1:9:ab",                                // an id longer than the rest
      "resume:x:1:a" + std::string("https://x/"),
      std::string(kMaxCursorLink + 1, 'h'),           // a link beyond its bound
  };
  for (const std::string& text : broken) EXPECT_EQ(read_cursor(text), fresh) << text.substr(0, 60);

  // Reading is linear: four megabytes of parts are read at once.
  std::string big = "graph:f0:";
  while (big.size() < (4u << 20)) big += "e1:x";
  const auto t0 = std::chrono::steady_clock::now();
  (void)read_cursor(big);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(GraphTest, AddressForms) {
  const std::string b = settings_.graph_base;
  // The date is trimmed and taken as midnight UTC, and the blanks and colons of the filter are
  // percent-encoded. A start date of blanks gives no filter at all, as the next check shows.
  EXPECT_EQ(initial_delta_url(settings_, "F1", std::string(" 2024-01-15 ")),
            b + "/me/mailFolders/F1/messages/delta?$select=id,receivedDateTime&$filter=receivedDateTime%20ge%202024-01-15T00%3A00%3A00Z");
  EXPECT_EQ(initial_delta_url(settings_, "F1", std::string("  ")), b + "/me/mailFolders/F1/messages/delta?$select=id,receivedDateTime");
  // The optional last argument chooses between lt, strictly before the time, and le, which
  // includes it. The strict form is what lets a walk leave a second that fills a whole page.
  EXPECT_EQ(backfill_url(settings_, "F1", "2024-05-02T08:30:00Z", std::nullopt, 12),
            b + "/me/mailFolders/F1/messages?$orderby=receivedDateTime desc&$top=12&$filter=receivedDateTime%20lt%202024-05-02T08%3A30%3A00Z");
  EXPECT_EQ(backfill_url(settings_, "F1", "2024-05-02T08:30:00Z", std::string("2024-01-15"), 12),
            b + "/me/mailFolders/F1/messages?$orderby=receivedDateTime desc&$top=12&$filter=receivedDateTime%20lt%202024-05-02T08%3A30%3A00Z"
                "%20and%20receivedDateTime%20ge%202024-01-15T00%3A00%3A00Z");
  // What a backfill step asks for: that second included.
  EXPECT_EQ(backfill_url(settings_, "F1", "2024-05-02T08:30:00Z", std::nullopt, 12, true),
            b + "/me/mailFolders/F1/messages?$orderby=receivedDateTime desc&$top=12&$filter=receivedDateTime%20le%202024-05-02T08%3A30%3A00Z");
}

TEST_F(GraphTest, DeltaStepsWithRemovalsStartDateAndLinks) {
  fake_.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  fake_.add_folder("OTHER", "Outros");
  // One second before the start date, while m2 lies exactly on it: the limit itself is included.
  fake_.add_message("INBOX", "m1", "2024-01-14T23:59:59Z", message("1"));
  fake_.add_message("INBOX", "m2", "2024-01-15T00:00:00Z", message("2"));
  fake_.add_message("OTHER", "o1", "2024-03-01T10:00:00Z", message("o1"));
  fake_.remove_message("INBOX", "gone");

  // Selection order does not matter: the listing's order does.
  auto run = sync_folders(settings_, secret_, {"OTHER", "INBOX", "MISSING"}, {}, std::string("2024-01-15"), 40);
  // The listing has INBOX before OTHER, so its items and cursor come first. MISSING is not in the
  // listing and is passed over without an error or a cursor.
  ASSERT_TRUE(run.ok()) << run.error();
  std::vector<std::string> got;
  for (const auto& m : run->items) got.push_back(m.provider_message_id + "@" + m.folder + (m.removed ? "-" : "+"));
  EXPECT_EQ(got, (std::vector<std::string>{"m2@Caixa de Entrada+", "gone@Caixa de Entrada-", "o1@Outros+"}));
  EXPECT_EQ(run->items[0].parsed.subject, "Processo 2");
  EXPECT_EQ(run->items[0].raw, message("2"));
  EXPECT_EQ(fake_.count("/v1.0/me/messages/m1"), 0u);  // before the start date: never fetched
  ASSERT_EQ(run->cursors.size(), 2u);
  EXPECT_EQ(run->cursors[0].first, "INBOX");
  EXPECT_NE(run->cursors[0].second.find("$deltatoken="), std::string::npos);

  // The next run follows the delta link and sees only what is new.
  fake_.add_message("INBOX", "m3", "2024-06-01T08:00:00Z", message("3"));
  fake_.clear_log();
  auto next = sync_folders(settings_, secret_, {"INBOX"}, {{"INBOX", run->cursors[0].second}}, std::string("2024-01-15"), 40);
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_EQ(next->items.size(), 1u);
  EXPECT_EQ(next->items[0].provider_message_id, "m3");
  // The last request fetches the content of m3, and the one before it is the delta request.
  EXPECT_EQ(fake_.requests()[fake_.requests().size() - 2].target.find("/v1.0/me/mailFolders/INBOX/messages/delta?$deltatoken="), 0u);

  // An IMAP secret makes no request at all.
  fake_.clear_log();
  EXPECT_EQ(sync_folders(settings_, email::secrets::ImapSecret{"u", "p", "h"}, {"INBOX"}, {}, std::nullopt, 40).error(),
            "mailbox is not a Microsoft 365 account");
  // The secret is judged before the folders are listed, so even that request is not sent.
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(GraphTest, EveryMessageArrivesOnceOverRunsWhateverThePageSize) {
  // Pages larger than the budget, links in between, removals: over enough runs every message is
  // taken exactly once and each run stays within its limit.
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.add_folder("CLI", "Clientes");
  // A delta page of 25 does not fit into a budget of 7, so a run has to stop inside a page and the
  // next one has to go on at the same place without repeating or losing an entry.
  fake_.set_delta_page_size(25);
  std::set<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "AAMkAD" + std::to_string(i) + "=";
    fake_.add_message(i % 3 ? "INBOX" : "CLI", id, "2024-05-" + std::to_string(10 + i % 20) + "T08:00:00Z", message(std::to_string(i)));
    expected.insert(id);
  }
  fake_.remove_message("INBOX", "AAMkAD1=");
  expected.erase("AAMkAD1=");
  std::map<std::string, std::optional<std::string>> cursors;
  std::map<std::string, int> taken;
  // Fifty-nine messages and one removal need at least nine runs of 7, so twelve leave room for
  // runs that are not filled.
  for (int run = 0; run < 12; ++run) {
    std::vector<std::pair<std::string, std::optional<std::string>>> stored(cursors.begin(), cursors.end());
    auto r = sync_folders(settings_, secret_, {"INBOX", "CLI"}, stored, std::nullopt, 7);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LE(r->items.size(), 7u);
    for (const auto& m : r->items)
      if (!m.removed) ++taken[m.provider_message_id];
    // An empty cursor is passed on as no cursor at all, the form a folder has before its first
    // run.
    for (const auto& [id, c] : r->cursors) cursors[id] = c.empty() ? std::nullopt : std::optional<std::string>(c);
  }
  std::set<std::string> got;
  for (const auto& [id, n] : taken) {
    EXPECT_EQ(n, 1) << id;
    got.insert(id);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(GraphTest, ExpiredOrForeignCursorsRestartTheFolder) {
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.add_message("INBOX", "m1", "2024-05-01T08:00:00Z", message("1"));
  // This cursor lies under the base but is answered with 410, while the other one in the loop is
  // foreign. Both lead to a new delta from the start, so m1 arrives and a new cursor replaces the
  // old.
  const std::string stale = settings_.graph_base + "/me/mailFolders/INBOX/messages/delta?$deltatoken=99~";
  fake_.fail_next({"/v1.0/me/mailFolders/INBOX/messages/delta?$deltatoken=99", 410,
                   R"({"error":{"code":"SyncStateNotFound","message":"The sync state is expired."}})", {}});
  for (const std::string& cursor : {stale, std::string("https://evil.example/v1.0/me/mailFolders/INBOX/messages/delta")}) {
    fake_.clear_log();
    auto r = sync_folders(settings_, secret_, {"INBOX"}, {{"INBOX", cursor}}, std::nullopt, 40);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->items.size(), 1u) << cursor;
    EXPECT_EQ(r->items[0].provider_message_id, "m1");
    ASSERT_EQ(r->cursors.size(), 1u);
    EXPECT_NE(r->cursors[0].second.find("$deltatoken=1~"), std::string::npos);
    for (const auto& q : fake_.requests()) EXPECT_EQ(q.target.find("evil"), std::string::npos);
  }
  // A link outside the base in an answer fails the run; nothing is fetched from it.
  fake_.fail_next({"/v1.0/me/mailFolders/INBOX/messages/delta", 200,
                   R"({"value":[],"@odata.nextLink":"https://evil.example/v1.0/next"})", {}});
  EXPECT_EQ(sync_folders(settings_, secret_, {"INBOX"}, {}, std::nullopt, 40).error(),
            "Microsoft Graph returned a link outside " + settings_.graph_base);
}

TEST_F(GraphTest, AHugeDeltaPageSwitchesToBackfillKeepingItsDeltaLink) {
  // Two messages and 4,998 removals on one page without a next-page link.
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.set_delta_page_size(5000);
  fake_.add_message("INBOX", "m0", "2023-03-01T10:00:00Z", message("0"));
  fake_.add_message("INBOX", "m1", "2023-02-01T09:00:00Z", message("1"));
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  for (int i = 0; i < 4998; ++i) fake_.remove_message("INBOX", "r" + std::to_string(i));
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  // The removals are taken from the page, its messages newest first by a backfill from the
  // newest of them; the page's delta link is kept beside it.
  auto whole = sync_folders(settings_, secret_, {"INBOX"}, {}, std::nullopt, 5000);
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->cursors.size(), 1u);
  const std::string link = settings_.graph_base + "/me/mailFolders/INBOX/messages/delta?$deltatoken=5000~";
  EXPECT_EQ(whole->cursors[0].second,
            "graph:f" + std::to_string(link.size()) + ":" + link + "b20:2023-02-01T09:00:00Zk2:m1");
  ASSERT_EQ(whole->items.size(), 5000u);
  EXPECT_EQ(whole->items[4998].provider_message_id, "m0");
  EXPECT_EQ(whole->items[4999].provider_message_id, "m1");
  EXPECT_EQ(fake_.count("/v1.0/me/mailFolders/INBOX/messages?"), 1u);
  // The backfill ends without taking m1 again; the folder goes on from the kept link.
  auto done = sync_folders(settings_, secret_, {"INBOX"}, {{"INBOX", whole->cursors[0].second}}, std::nullopt, 40);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->items.empty());
  EXPECT_EQ(done->cursors.at(0).second, link);
  EXPECT_EQ(fake_.count("/v1.0/me/messages/m1/$value"), 1u);

  // More removals than the budget: the page is walked as any page larger than asked for.
  fake_.clear_log();
  std::optional<std::string> cursor;
  std::size_t taken = 0;
  for (int run = 0; run < 3; ++run) {
    auto r = sync_folders(settings_, secret_, {"INBOX"}, {{"INBOX", cursor}}, std::nullopt, 2000);
    ASSERT_TRUE(r.ok()) << r.error();
    taken += r->items.size();
    cursor = r->cursors.at(0).second;
  }
  EXPECT_EQ(taken, 5000u);
  EXPECT_EQ(cursor, link);
  EXPECT_EQ(fake_.count("/v1.0/me/messages/m0/$value"), 1u);
}

TEST_F(GraphTest, BackfillPages) {
  fake_.add_folder("F", "Arquivo");
  for (int i = 0; i < 12; ++i) {
    char day[32];
    std::snprintf(day, sizeof day, "2024-04-%02dT10:00:00Z", 20 - i);
    // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
    QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
    fake_.add_message("F", "b" + std::to_string(i), day, message(std::to_string(i)));
    QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  }
  // A full page of 12 goes on from its oldest date, that second included, its taken ids kept.
  auto full = sync_folder(settings_, token(), GraphFolder{"F", "Arquivo", "Arquivo", {}},
                          std::string("backfill:backfill:2024-05-02T08:30:00Z"), std::nullopt, 12);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->items.size(), 12u);
  EXPECT_EQ(full->cursor, "graph:b20:2024-04-09T10:00:00Zk3:b11");
  // The next page asks for one more and skips the one taken; short, it finishes.
  fake_.clear_log();
  auto rest = sync_folder(settings_, token(), GraphFolder{"F", "Arquivo", "Arquivo", {}}, full->cursor, std::nullopt, 12);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->items.size(), 0u);
  EXPECT_EQ(rest->cursor, "");
  EXPECT_NE(fake_.requests().at(0).target.find("$top=13&$filter=receivedDateTime%20le%202024-04-09T10"), std::string::npos);
  // The start date ends the walk; an empty message is passed over.
  fake_.fail_next({"/v1.0/me/mailFolders/F/messages?", 200,
                   R"({"value":[{"id":"b0","receivedDateTime":"2024-04-20T10:00:00Z"},{"id":"b1","receivedDateTime":"2024-01-14T10:00:00Z"},{"id":"b2","receivedDateTime":"2024-04-01T10:00:00Z"}]})", {}});
  auto dated = sync_folder(settings_, token(), GraphFolder{"F", "Arquivo", "Arquivo", {}}, std::string("backfill:2024-05-01T00:00:00Z"),
                           std::string("2024-01-15"), 3);
  ASSERT_TRUE(dated.ok());
  EXPECT_EQ(dated->items.size(), 1u);
  EXPECT_EQ(dated->cursor, "");
  fake_.fail_next({"/v1.0/me/messages/b0/$value", 200, "", {}});
  auto broken = sync_folder(settings_, token(), GraphFolder{"F", "Arquivo", "Arquivo", {}}, std::string("backfill:2024-05-01T00:00:00Z"),
                            std::nullopt, 3);
  ASSERT_TRUE(broken.ok()) << broken.error();
  ASSERT_EQ(broken->items.size(), 3u);
  EXPECT_EQ(broken->items[0].passed_over, "empty content");  // passed over; the walk goes on
  EXPECT_EQ(broken->items[1].passed_over, "");
}

}  // namespace
