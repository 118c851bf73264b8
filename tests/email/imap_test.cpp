// The IMAP client and the mailbox probe against a real dovecot on loopback (implicit TLS, a
// certificate of the test CA trusted through the options), plus the wire form on its own.

#include "src/email/imap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/email/commands.h"
#include "src/email/imap_probe.h"
#include "src/email/secrets.h"
#include "tests/email/dovecot_fixture.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/email/scripted_imap.h"
#include "tests/support/email_app.h"
#include "tests/support/session_keyring.h"

namespace {

namespace imap = email::imap;
using framework::Json;

// This name is also an address, so the probe tests pass it both as the mailbox address and as the
// login name.
const std::string kAna = "ana@example.test";
const std::string kAnaPassword = "pa\"ss\\word";  // sent escaped inside its quotes
const std::string kRui = "rui";
const std::string kRuiPassword = "pässwörd ñ";  // 8-bit: sent as a literal

// ---- host texts ----

TEST(ImapHostText, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // A tail after the colon becomes the port only if it is a number that fits 16 bits, with a
  // leading plus allowed. Otherwise the whole text stays the host and the port is 993, so ":70000"
  // remains part of the host. Brackets come off only when nothing or a valid port follows them:
  // "[::1]:1993" gives "::1", while "[::1]:x" is kept whole, brackets included.
  for (const Case& c : std::vector<Case>{
           {"imap.example.pt", "imap.example.pt", 993},
           {"imap.example.pt:143", "imap.example.pt", 143},
           {"imap.example.pt:+993", "imap.example.pt", 993},
           {"imap.example.pt:0", "imap.example.pt", 0},
           {"imap.example.pt:65535", "imap.example.pt", 65535},
           {"imap.example.pt:", "imap.example.pt:", 993},
           {"imap.example.pt:abc", "imap.example.pt:abc", 993},
           {"imap.example.pt:70000", "imap.example.pt:70000", 993},
           {"imap.example.pt:+", "imap.example.pt:+", 993},
           {"imap.example.pt:-1", "imap.example.pt:-1", 993},
           {"127.0.0.1:1993", "127.0.0.1", 1993},
           {"[fe80::1]:993", "fe80::1", 993},
           {"[::1]:1993", "::1", 1993},
           {"[::1]", "::1", 993},
           {"[::1]:x", "[::1]:x", 993},
           {"fe80::1", "fe80::1", 993},  // a bare IPv6 address never loses its last group
           {"fe80::abcd", "fe80::abcd", 993},
           {"", "", 993},
       }) {
    EXPECT_EQ(imap::split_host(c.text), (imap::HostPort{c.host, c.port})) << c.text;
  }
}

// ---- the wire form ----

TEST(ImapWire, StringsAreQuotedEscapedOrRefused) {
  struct Case {
    std::string value;
    // True when the value has to go out as a length-counted literal; the wire text is then the raw
    // bytes, with no quotes or escapes.
    bool literal;
    std::string wire;
  };
  // Inside quotes only the quote and the backslash gain a backslash, so the five characters a"b\c
  // become nine on the wire, counting the outer quotes. Spaces survive at both ends, since a
  // password may contain them, and an empty value still needs its pair of quotes. One 8-bit
  // character is enough to switch the value to a literal.
  for (const Case& c : std::vector<Case>{
           {"ana", false, "\"ana\""},
           {"", false, "\"\""},
           {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
           {"\\\"", false, "\"\\\\\\\"\""},
           {" pw ", false, "\" pw \""},
           {"pässwörd", true, "pässwörd"},
       }) {
    auto arg = imap::string_argument(c.value);
    // Fatal on failure, because the next two lines dereference the result.
    ASSERT_TRUE(arg.ok()) << c.value;
    EXPECT_EQ(arg->literal, c.literal) << c.value;
    EXPECT_EQ(arg->text, c.wire) << c.value;
  }
  // A line feed is reported before a carriage return wherever they stand; NUL is refused too.
  EXPECT_EQ(imap::string_argument("a\r\nb").error(), "validate: invalid character in input: '\n'");
  EXPECT_EQ(imap::string_argument("a\rb").error(), "validate: invalid character in input: '\r'");
  // The explicit length 3 keeps the NUL and the "b" in the input. Built from the bare character
  // array, the string would stop at "a", which is valid. The expected text appends its NUL as a
  // char for the same reason.
  EXPECT_EQ(imap::string_argument(std::string("a\0b", 3)).error(),
            std::string("validate: invalid character in input: '") + '\0' + "'");
}

TEST(ImapWire, ModifiedUtf7NamesDecode) {
  struct Case {
    const char* name;
    // Empty when the name cannot be decoded, which differs from a name that decodes to empty text.
    std::optional<std::string> shown;
  };
  // Between "&" and "-" each character carries six bits of UTF-16. "AMk" is 18 bits: 16 make
  // 0x00C9, "É", and two zero bits remain. "AMkA" is 24 bits, which leaves eight after that unit,
  // and is refused. "2D3eAA" gives the surrogates D83D and DE00, which join into one emoji, while
  // "2D0" holds the first of them alone. "&-" stands for a plain ampersand.
  for (const Case& c : std::vector<Case>{
           {"INBOX", "INBOX"},
           {"&AMk-quipe", "Équipe"},
           {"Lixo Eletr&APM-nico", "Lixo Eletrónico"},
           {"Tom &- Jerry", "Tom & Jerry"},
           {"&ZeVnLIqe-", "日本語"},
           {"&2D3eAA-", "😀"},
           {"&AMk", std::nullopt},      // unterminated
           {"&AM*-", std::nullopt},     // not modified base64
           {"&2D0-", std::nullopt},     // lone high surrogate
           {"&AMkA-", std::nullopt},    // non-zero padding bits
           {"caf\xc3\xa9", std::nullopt},  // 8-bit is not modified UTF-7
       }) {
    EXPECT_EQ(imap::decode_modified_utf7(c.name), c.shown) << c.name;
  }
}

TEST(ImapWire, ResponsesAreAssembledAcrossReadsWithLiterals) {
  imap::ResponseAssembler in(1024);
  // The cut falls inside the literal: {9} announces nine bytes, five of them ("Notas") arrive
  // here, and the other four, a space and "A" in its quotes, come with the next feed. Those quotes
  // are data and must not be read as a quoted string.
  in.feed("* OK [CAPABILITY IMAP4rev1] ready\r\n* LIST (\\HasNoChildren) \"/\" {9}\r\nNotas");
  auto greeting = in.next();
  ASSERT_TRUE(greeting.ok() && greeting->has_value());
  EXPECT_EQ((*greeting)->kind, imap::ResponseKind::Untagged);
  // Waiting for more bytes is a successful result holding no response. It has to stay distinct
  // from a failed result, which the bound check at the end of this test produces.
  EXPECT_FALSE(in.next()->has_value());  // the literal is not complete yet
  in.feed(" \"A\"\r\nA0002 NO [NONEXISTENT] nope\r\n");
  auto list = in.next();
  ASSERT_TRUE(list.ok() && list->has_value());
  auto entry = imap::parse_list(**list);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "Notas \"A\"");
  EXPECT_EQ(entry->delimiter, std::optional<std::string>("/"));
  EXPECT_EQ(entry->attributes, std::vector<std::string>{"\\HasNoChildren"});

  auto done = in.next();
  ASSERT_TRUE(done.ok() && done->has_value());
  EXPECT_EQ((*done)->kind, imap::ResponseKind::Tagged);
  EXPECT_EQ((*done)->tag, "A0002");
  // The bracketed code and the remaining text are reported separately, and a part that is absent
  // reads "none", as the bare "A0001 BAD" shows for both.
  EXPECT_EQ(imap::failure_text(imap::completion_of(**done)), "no response: code: NONEXISTENT, info: nope");
  EXPECT_EQ(imap::failure_text(imap::completion_of(imap::classify("A0001 BAD"))),
            "bad response: code: none, info: none");

  // An unquoted NIL means there is no hierarchy delimiter, not a delimiter spelled "NIL". The
  // quoted name has its escapes undone: two backslashes on the wire are one in the name.
  auto nil = imap::parse_list(imap::classify("* LIST (\\Noselect) NIL \"a\\\\b\""));
  ASSERT_TRUE(nil.has_value());
  EXPECT_FALSE(nil->delimiter.has_value());
  EXPECT_EQ(nil->name, "a\\b");

  imap::ResponseAssembler small(16);
  small.feed("* 1 FETCH {100}\r\n");
  EXPECT_FALSE(small.next().ok());  // a literal larger than the bound is refused before it arrives
}

TEST(ImapWire, FetchSearchAndSelectResponsesAreReadApart) {
  struct Case {
    std::string response;
    std::string expected;  // "uid|body", "-" for an absent part; "malformed: uid" for a FETCH that
                           // cannot be taken apart; "none" for a response that is no FETCH
  };
  for (const Case& c : std::vector<Case>{
           {"* 7 FETCH (UID 512 BODY[] {5}\r\nHello)", "512|Hello"},
           {"* 7 FETCH (BODY[] {3}\r\n)(( FLAGS (\\Seen) UID 9)", "9|)(("},  // the literal holds parentheses
           {"* 7 fetch (uid 9 body[] \"a\\\"b\")", "9|a\"b"},                    // quoted, escapes undone
           {"* 7 FETCH (UID 9 BODY[] NIL)", "9|-"},
           {"* 7 FETCH (UID 9 X-EXT (a (b \"c)\" {2}\r\n)))) BODY[] {1}\r\nz)", "9|z"},  // nested values passed over
           {"* 7 FETCH (FLAGS ())", "-|-"},
           {"* 7 FETCH (BODY[] {5}\r\nHello UID 3)  ", "3|Hello"},
           {"* 7 FETCH (UID 4294967296 BODY[] {1}\r\nz)", "malformed: -"},  // beyond 32 bits
           {"* 7 FETCH (UID 9 BODY[] {9}\r\nshort)", "malformed: 9"},       // a literal longer than the response
           {"* 7 FETCH (UID 9 X-EXT ((((", "malformed: 9"},
           {"* 3 FETCH (UID 3 BODY[] {5}\r\nHello", "malformed: 3"},       // no closing parenthesis
           {"* 3 FETCH (UID 3 BODY[] {5}\r\nHello) UID 4)", "malformed: 3"},  // bytes after it
           {"* 3 FETCH (FLAGS (\\Seen) BODY[] {5}\r\nHello UID", "malformed: -"},  // the UID comes after the fault
           {"* 3 FETCH UID 3", "malformed: -"},
           {"* x FETCH (UID 3 BODY[] {1}\r\nz)", "none"},  // a FETCH starts with its sequence number
           {"* BYE FETCH failed: Internal error occurred.", "none"},
           {"* 7 EXISTS", "none"},
           {"* OK [UIDVALIDITY 3] FETCH", "none"},
       }) {
    auto data = imap::parse_fetch(imap::classify(c.response));
    std::string got = "none";
    if (data && data->malformed) {
      got = "malformed: " + (data->uid ? std::to_string(*data->uid) : "-");
      EXPECT_FALSE(data->body.has_value()) << c.response;
    } else if (data) {
      got = (data->uid ? std::to_string(*data->uid) : "-") + "|" + data->body.value_or("-");
    }
    EXPECT_EQ(got, c.expected) << c.response;
  }

  std::vector<std::uint32_t> uids;
  EXPECT_TRUE(imap::parse_search(imap::classify("* SEARCH 3 1 x 4294967295 4294967296 2"), uids));
  EXPECT_TRUE(imap::parse_search(imap::classify("* SEARCH"), uids));
  EXPECT_FALSE(imap::parse_search(imap::classify("* 3 EXISTS"), uids));
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{3, 1, 4294967295u, 2}));
  EXPECT_EQ(imap::parse_uid_validity(imap::classify("* OK [UIDVALIDITY 3857529045] UIDs valid")), 3857529045u);
  EXPECT_EQ(imap::parse_uid_validity(imap::classify("* OK [UIDNEXT 9] next")), std::nullopt);
  EXPECT_EQ(imap::parse_uid_validity(imap::classify("A0002 OK [UIDVALIDITY 5] done")), std::nullopt);

  // A literal above the bound is passed over when asked, and the response goes on, marked.
  imap::ResponseAssembler in(64, true);
  in.feed("* 1 FETCH (UID 5 BODY[] {100}\r\n" + std::string(100, 'x') + ")\r\n* 2 FETCH (UID 6)\r\n");
  auto big = in.next();
  ASSERT_TRUE(big.ok() && big->has_value()) << (big.ok() ? "" : big.error());
  EXPECT_TRUE((*big)->dropped_literal);
  auto dropped = imap::parse_fetch(std::move(**big));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->uid, 5u);
  EXPECT_FALSE(dropped->body.has_value());
  auto next = in.next();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_FALSE((*next)->dropped_literal);
  EXPECT_EQ((*next)->bytes, "* 2 FETCH (UID 6)");
}

// ---- against dovecot ----

class ImapServer : public ::testing::Test {
 protected:
  // Runs once for the ImapServer tests and again for the ImapProbe tests, which inherit it, so
  // each suite has its own server. Tests within a suite share the mailboxes and must leave them
  // unchanged, because the expected folder lists depend on them.
  static void SetUpTestSuite() {
    server_ = new test_support::Dovecot({
        {kAna, kAnaPassword,
         {"Archive.2024", "&AMk-quipe", "Lixo Eletr&APM-nico", "Junk", "Caixote", "Notas \"A\\b\"", "Sent",
          "Projects.Alpha"}},
        {kRui, kRuiPassword, {}},
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared because the other suite uses the same static pointer for its own server.
    server_ = nullptr;
  }

  // Baseline for connections that should succeed: it adds the test CA and bounds the waiting, so a
  // server that stops answering fails a test instead of hanging it.
  static imap::Options trusted() {
    imap::Options o;
    o.extra_ca_file = test_support::test_ca_file();
    o.connect_timeout = std::chrono::seconds(5);
    o.stall_timeout = std::chrono::seconds(10);
    return o;
  }
  static std::string host() { return server_->host_text(); }

  static test_support::Dovecot* server_;
};

test_support::Dovecot* ImapServer::server_ = nullptr;

TEST_F(ImapServer, ListsSelectableFoldersWithDisplayNamesAndDefaults) {
  auto folders = imap::list_folder_choices(host(), kAna, kAnaPassword, trusted());
  ASSERT_TRUE(folders.ok()) << folders.error();

  std::vector<imap::FolderChoice> expected = {
      {"INBOX", "INBOX", true},
      {"Archive.2024", "Archive.2024", true},             // nested under a \Noselect parent
      {"&AMk-quipe", "Équipe", true},                     // id stays as the server sends it
      {"Lixo Eletr&APM-nico", "Lixo Eletrónico", false},  // the rule sees the decoded name
      {"Junk", "Junk", false},                            // \Junk
      {"Caixote", "Caixote", false},                      // \Trash under a name the rule does not know
      {"Notas \"A\\b\"", "Notas \"A\\b\"", true},
      {"Sent", "Sent", true},
      {"Projects.Alpha", "Projects.Alpha", true},
  };
  // Both lists are sorted on the raw id so that this comparison does not depend on the server's
  // order; the second half of the test checks the order separately, on the unsorted answer.
  std::vector<imap::FolderChoice> sorted = *folders;
  auto by_id = [](const imap::FolderChoice& a, const imap::FolderChoice& b) { return a.id < b.id; };
  std::sort(sorted.begin(), sorted.end(), by_id);
  std::sort(expected.begin(), expected.end(), by_id);
  EXPECT_EQ(sorted, expected);  // "Archive" and "Projects" are \Noselect: left out

  // The choices keep the order of the server's own answer.
  auto session = imap::connect(host(), kAna, kAnaPassword, trusted());
  ASSERT_TRUE(session.ok()) << session.error();
  auto tag = session->send("LIST \"\" *");
  ASSERT_TRUE(tag.ok()) << tag.error();
  std::vector<std::string> raw;
  // The callback sees the untagged responses as they arrive, until the completion carrying this
  // tag ends the call. Names are collected undecoded, so they can be compared with the ids.
  auto done = session->complete(*tag, [&](const imap::Response& r) {
    auto entry = imap::parse_list(r);
    if (entry && entry->attributes.front() != "\\Noselect") raw.push_back(entry->name);
  });
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->status, "OK");
  std::vector<std::string> ids;
  for (const auto& f : *folders) ids.push_back(f.id);
  EXPECT_EQ(ids, raw);
}

TEST_F(ImapServer, LoginFailuresGiveTheirTexts) {
  EXPECT_EQ(imap::connect(host(), kAna, "wrong", trusted()).error(),
            "IMAP login failed: no response: code: AUTHENTICATIONFAILED, info: Authentication failed.");
  // The text comes from the argument check, not from the server. Within quotes a raw line feed
  // would end the command line early and turn the rest of the password into another command.
  EXPECT_EQ(imap::list_folder_choices(host(), kAna, "pa\nss", trusted()).error(),
            "IMAP login failed: validate: invalid character in input: '\n'");
  // The user name passes through the same check as the password.
  EXPECT_EQ(imap::connect(host(), "an\ra", kAnaPassword, trusted()).error(),
            "IMAP login failed: validate: invalid character in input: '\r'");
}

TEST_F(ImapServer, EightBitPasswordLogsInAsALiteral) {
  // The password's 8-bit characters force the literal form, so this login also exercises that
  // exchange with a real server. The account was created without extra folders, hence INBOX alone.
  auto folders = imap::list_folder_choices(host(), kRui, kRuiPassword, trusted());
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ(*folders, (std::vector<imap::FolderChoice>{{"INBOX", "INBOX", true}}));
  // The same bytes in another order are a wrong password, not a changed command.
  EXPECT_EQ(imap::connect(host(), kRui, "pässwörd\" ñ", trusted()).error(),
            "IMAP login failed: no response: code: AUTHENTICATIONFAILED, info: Authentication failed.");
}

TEST_F(ImapServer, HostNamesAndCertificates) {
  const std::string port = std::to_string(server_->port());
  // "localhost" may resolve to ::1 first; both listen, and both names are in the certificate.
  for (const std::string& target : {"localhost:" + port, "[::1]:" + port}) {
    auto folders = imap::list_folder_choices(target, kRui, kRuiPassword, trusted());
    EXPECT_TRUE(folders.ok()) << target << ": " << folders.error();
  }
  // Without the test CA the server's certificate has no trusted issuer.
  EXPECT_EQ(imap::connect(host(), kRui, kRuiPassword, imap::Options{}).error(),
            "invalid peer certificate: unable to get local issuer certificate");
  // A trusted issuer does not make a certificate for another name good for this address.
  test_support::ScriptedImap elsewhere([](const std::string&) { return std::string(); },
                                       test_support::test_other_cert(), test_support::test_other_key());
  EXPECT_EQ(imap::connect(elsewhere.host_text(), kRui, kRuiPassword, trusted()).error(),
            "invalid peer certificate: IP address mismatch");
}

TEST_F(ImapServer, WireFormOfLoginListAndLogout) {
  // LIST answered with a NO still gives the folders listed before it; LOGOUT's fate does not matter.
  test_support::ScriptedImap server([](const std::string& line) -> std::string {
    // The script recognises commands by their tags, which count up from A0001 within a connection:
    // login, list, logout.
    if (line.rfind("A0001 ", 0) == 0) return "* CAPABILITY IMAP4rev1\r\nA0001 OK [CAPABILITY IMAP4rev1] in\r\n";
    if (line.rfind("A0002 ", 0) == 0) {
      // The answer covers several rules at once: "inbox" is shown as "INBOX", \NOSELECT and \SPAM
      // count whatever their case, the name in the {9} literal is "Shared/Sp", and the unrelated
      // EXISTS line is passed over.
      return "* LIST (\\HasNoChildren) \"/\" inbox\r\n* LIST (\\NOSELECT) \"/\" Shared\r\n"
             "* LIST (\\HasNoChildren \\SPAM) \"/\" {9}\r\nShared/Sp\r\n* 3 EXISTS\r\n"
             "A0002 NO [UNAVAILABLE] partial\r\n";
    }
    return "";  // LOGOUT: hang up without an answer
  });
  auto folders = imap::list_folder_choices(server.host_text(), "a\"b", "c\\d e", trusted());
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ(*folders, (std::vector<imap::FolderChoice>{{"INBOX", "INBOX", true}, {"Shared/Sp", "Shared/Sp", false}}));
  // The recorded lines show the escapes as sent: one backslash added before the quote in the user
  // name, one before the backslash in the password.
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 LOGIN \"a\\\"b\" \"c\\\\d e\"", "A0002 LIST \"\" *",
                                                      "A0003 LOGOUT"}));
}

TEST_F(ImapServer, ServersThatFailOrHangUp) {
  struct Case {
    std::string login_reply;  // "" hangs up after the LOGIN line
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", "IMAP login failed: connection lost"},
           {"* OK still thinking\r\n\x04", "IMAP login failed: connection lost"},
           {"A0001 BAD bad syntax\r\n", "IMAP login failed: bad response: code: none, info: bad syntax"},
           {"A0001 NO [UNAVAILABLE] try later\r\n", "IMAP login failed: no response: code: UNAVAILABLE, info: try later"},
       }) {
    bool answered = false;
    test_support::ScriptedImap server([&](const std::string&) -> std::string {
      if (answered) return "";
      answered = true;
      return c.login_reply;
    });
    EXPECT_EQ(imap::connect(server.host_text(), "u", "p", trusted()).error(), c.expected) << c.login_reply;
  }

}

TEST(ImapList, SpecialUseIsAskedForWhenTheServerCanAnswerIt) {
  // Junk and Trash are known only by special use on some servers, which send those attributes
  // only when asked. Capabilities come from the LOGIN answer, else from one CAPABILITY command.
  const std::string plain = "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren) \".\" INBOX.Indesejados\r\n"
                            "* LIST (\\HasNoChildren) \".\" INBOX.Reciclagem\r\n";
  const std::string special = "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \".\" INBOX.Indesejados\r\n"
                              "* LIST (\\Trash \\HasNoChildren) \".\" INBOX.Reciclagem\r\n";
  const std::vector<imap::FolderChoice> by_name = {
      {"INBOX", "INBOX", true}, {"INBOX.Indesejados", "INBOX.Indesejados", true}, {"INBOX.Reciclagem", "INBOX.Reciclagem", true}};
  const std::vector<imap::FolderChoice> by_use = {
      {"INBOX", "INBOX", true}, {"INBOX.Indesejados", "INBOX.Indesejados", false}, {"INBOX.Reciclagem", "INBOX.Reciclagem", false}};
  struct Case {
    const char* what;
    std::string login;              // the LOGIN completion after the tag
    std::string capability;         // the answer to CAPABILITY, "" when none is expected
    std::string special_answer;     // the answer to the RETURN (SPECIAL-USE) listing, completion included
    std::vector<std::string> sent;  // the commands after LOGIN
    std::vector<imap::FolderChoice> folders;
  };
  for (const Case& c : std::vector<Case>{
           {"capabilities in the LOGIN answer", "OK [CAPABILITY IMAP4rev1 LIST-EXTENDED SPECIAL-USE] Logged in", "",
            special + "TAG OK done\r\n", {"LIST \"\" * RETURN (SPECIAL-USE)", "LOGOUT"}, by_use},
           {"capabilities asked after a LOGIN answer without them", "OK Logged in",
            "* CAPABILITY IMAP4rev1 ACL LIST-EXTENDED special-use\r\n", special + "TAG OK done\r\n",
            {"CAPABILITY", "LIST \"\" * RETURN (SPECIAL-USE)", "LOGOUT"}, by_use},
           {"a server that refuses the extended listing", "OK [CAPABILITY IMAP4rev1 LIST-EXTENDED SPECIAL-USE] in", "",
            "* LIST () \".\" Stray\r\nTAG BAD Error in IMAP command LIST: Unknown argument\r\n",
            {"LIST \"\" * RETURN (SPECIAL-USE)", "LIST \"\" *", "LOGOUT"}, by_name},
           {"special use without the extended listing", "OK [CAPABILITY IMAP4rev1 SPECIAL-USE] in", "", "",
            {"LIST \"\" *", "LOGOUT"}, by_name},
       }) {
    SCOPED_TRACE(c.what);
    test_support::ScriptedImap server([&](const std::string& line) -> std::string {
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      auto tagged = [&](std::string answer) {
        for (std::size_t at = answer.find("TAG"); at != std::string::npos; at = answer.find("TAG", at)) answer.replace(at, 3, tag);
        return answer;
      };
      if (command.rfind("LOGIN ", 0) == 0) return tag + " " + c.login + "\r\n";
      if (command == "CAPABILITY") return c.capability + tag + " OK done\r\n";
      if (command == "LIST \"\" * RETURN (SPECIAL-USE)") return tagged(c.special_answer);
      if (command == "LIST \"\" *") return plain + tag + " OK done\r\n";
      if (command == "LOGOUT") return tag + " OK bye\r\n\x04";
      return tag + " BAD unexpected\r\n";
    });
    auto listed = imap::list_folder_choices(server.host_text(), "u", "p", test_support::test_imap_options());
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, c.folders);
    std::vector<std::string> sent;
    for (const std::string& line : server.lines()) sent.push_back(line.substr(6));
    sent.erase(sent.begin());  // the LOGIN
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(ImapList, AListIsWholeOnlyWithItsTaggedCompletion) {
  // The answer cut after every one of its bytes: each cut fails the listing, however complete the
  // folders before it look; only the whole answer lists them.
  const std::string answer = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Junk) \"/\" {4}\r\nLixo\r\n"
                             "* LIST () \".\" Arq\r\nA0002 OK List completed (0.001 + 0.000 secs).\r\n";
  imap::Options options = test_support::test_imap_options(std::chrono::seconds(2));
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    test_support::ScriptedImap server([&](const std::string& line) -> std::string {
      if (line.rfind("A0001 ", 0) == 0) return "A0001 OK [CAPABILITY IMAP4rev1] in\r\n";
      if (line.rfind("A0002 ", 0) == 0) return cut < answer.size() ? answer.substr(0, cut) + "\x04" : answer;
      return "";  // LOGOUT
    });
    auto listed = imap::list_folder_choices(server.host_text(), "u", "p", options);
    if (cut < answer.size()) {
      EXPECT_EQ(listed.ok() ? std::string("listed") : listed.error(), "IMAP connection closed during LIST") << cut;
    } else {
      ASSERT_TRUE(listed.ok()) << listed.error();
      EXPECT_EQ(*listed, (std::vector<imap::FolderChoice>{
                             {"INBOX", "INBOX", true}, {"Lixo", "Lixo", false}, {"Arq", "Arq", true}}));
    }
  }
}

TEST(ImapConnect, RefusedAndSilentServers) {
  // Nothing listens on this port, so the system refuses at once; 111 is the Linux number for a
  // refused connection, and 110 below the one for a timeout.
  EXPECT_EQ(imap::connect("127.0.0.1:" + std::to_string(test_support::unused_port()), "u", "p", imap::Options{}).error(),
            "Connection refused (os error 111)");

  test_support::SilentListener silent;
  imap::Options o;
  o.connect_timeout = std::chrono::seconds(2);
  // The TCP connection can be made here but the peer stays silent, so this limit of 300 ms ends
  // the wait, not the 2 s for connecting. Together they come to 2.3 s, which is why the test
  // allows less than 3 s.
  o.stall_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto session = imap::connect(silent.host_text(), "u", "p", o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "Connection timed out (os error 110)");
  EXPECT_LT(took, std::chrono::seconds(3));
}

// ---- the probe command ----

class ImapProbe : public ImapServer {
 protected:
  // The temporary home is set up before the application and, in TearDown, removed after it, so the
  // application exists only while that home does.
  void SetUp() override {
    home_.emplace("quendra-imap-probe");
    email_.emplace();
    // Binds the command with the options that trust the test CA; with default options the probe
    // would reject the server's certificate.
    email::commands::install_imap_probe(email_->handlers, trusted());
    // The process id keeps the account ids of test processes running at the same time apart in the
    // secret store.
    prefix_ = "imap-probe-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    email_.reset();
    home_.reset();
  }

  // Passes the arguments in the order the command expects. A missing account goes as a null value
  // rather than an empty string, as when a new mailbox is being added.
  app::Outcome probe(const std::string& address, const std::string& host_text, const std::string& user,
                     const std::string& password, std::optional<std::string> account = std::nullopt) {
    std::vector<app::ArgValue> args{address, host_text, user, password};
    args.push_back(account ? app::ArgValue(*account) : app::ArgValue(std::monostate{}));
    return email_->call("email_probe_imap", std::move(args));
  }

  std::optional<test_support::TemporaryHome> home_;
  std::optional<test_support::EmailApp> email_;
  std::string prefix_;
};

TEST_F(ImapProbe, AnswersTheFolderChoicesOfTheTypedLogin) {
  // Blanks around the host and user name are dropped before the login; the password goes in
  // exactly as typed.
  auto answer = probe(kAna, "  " + host() + " ", " " + kAna + "\t", kAnaPassword);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->is_array());
  // INBOX and the eight folders created for this account; the unselectable parents "Archive" and
  // "Projects" do not count.
  EXPECT_EQ(answer->size(), 9u);
  std::vector<std::string> shown;
  // The answers are compared as serialized text, so the order of the keys is checked along with
  // their values.
  for (const Json& f : *answer) shown.push_back(f.dump());
  for (const char* wanted : {R"({"id":"INBOX","name":"INBOX","checked":true})",
                             R"({"id":"&AMk-quipe","name":"Équipe","checked":true})",
                             R"({"id":"Caixote","name":"Caixote","checked":false})"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), wanted), shown.end()) << wanted << " in " << answer->dump();
  }

  EXPECT_EQ(probe(kAna, host(), kAna, "nope").error(),
            "IMAP login failed: no response: code: AUTHENTICATIONFAILED, info: Authentication failed.");
}

TEST_F(ImapProbe, EditingReusesTheStoredPasswordForTheStoredHostOnly) {
  const std::string id = prefix_ + "edit";
  ASSERT_TRUE(email::secrets::save(id, email::secrets::ImapSecret{kAna, kAnaPassword, host()}).ok());

  // A blank host and user name fall back to the stored ones, and the empty password then takes the
  // stored one.
  auto reused = probe(kAna, "  ", "", "", id);
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_EQ(reused->size(), 9u);

  // A new user name goes with the stored password (and here fails to log in).
  EXPECT_EQ(probe(kAna, host(), " " + kRui + " ", "", id).error(),
            "IMAP login failed: no response: code: AUTHENTICATIONFAILED, info: Authentication failed.");
  // Another server never receives the stored password.
  EXPECT_EQ(probe(kAna, "localhost:" + std::to_string(server_->port()), "", "", id).error(), "password is required");
  // A password that is typed is used as typed, with no secret read.
  EXPECT_TRUE(probe(kRui, host(), kRui, kRuiPassword, id).ok());
}

TEST_F(ImapProbe, LoginPartsAndTheirRefusals) {
  using email::commands::imap_login_parts;
  using email::commands::LoginParts;
  const std::string imap_id = prefix_ + "parts-imap";
  const std::string graph_id = prefix_ + "parts-graph";
  const std::string blank_id = "   ";
  ASSERT_TRUE(email::secrets::save(imap_id, email::secrets::ImapSecret{"stored", "s3cret", "imap.stored.pt:993"}).ok());
  ASSERT_TRUE(email::secrets::save(graph_id, email::secrets::GraphSecret{"r", "a", 1}).ok());
  ASSERT_TRUE(email::secrets::save(blank_id, email::secrets::ImapSecret{"b", "pw", "imap.b.pt"}).ok());

  struct Case {
    std::string address, host, user, password;
    std::optional<std::string> account;
    std::string expected;  // "host|user|password", or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"ana@x.pt", "", " ana ", " pw ", std::nullopt, "imap.x.pt|ana| pw "},
           {" ana@x.pt ", "", "ana", "pw", std::nullopt, "imap.x.pt |ana|pw"},
           {"a@b@c", "", "ana", "pw", std::nullopt, "imap.b|ana|pw"},
           {"ana@x.pt", " mail.x.pt:143 ", "ana", "pw", imap_id, "mail.x.pt:143|ana|pw"},
           {"ana@x.pt", "", "", "", imap_id, "imap.stored.pt:993|stored|s3cret"},
           {"ana@x.pt", "IMAP.stored.pt:993", "new", "", imap_id, "IMAP.stored.pt:993|new|s3cret"},
           {"ana@x.pt", "", "", "", blank_id, "imap.b.pt|b|pw"},
           {"ana@x.pt", "", "", "", std::nullopt, "password is required"},
           {"ana@x.pt", "h", "ana", "", std::string(), "password is required"},
           {"ana@x.pt", "imap.other.pt", "", "", imap_id, "password is required"},
           {"ana@x.pt", "imap.stored.pt:143", "", "", imap_id, "password is required"},
           {"ana@x.pt", "", "", "", prefix_ + "missing", "mailbox secret is missing"},
           {"ana@x.pt", "", "", "", graph_id, "mailbox is not an IMAP account"},
           {"ana@x.pt", "h", " \t", "pw", std::nullopt, "address, username, and password are required"},
           {"ana", "", "ana", "pw", std::nullopt, "mailbox address has no domain"},
           {"ana@", "", "ana", "pw", std::nullopt, "mailbox address has no domain"},
       }) {
    auto parts = imap_login_parts(c.address, c.host, c.user, c.password, c.account);
    const std::string got = parts.ok() ? parts->host + "|" + parts->username + "|" + parts->password : parts.error();
    EXPECT_EQ(got, c.expected) << c.address << " / " << c.host << " / " << c.user;
  }
  // Cleanup only, so a failed removal is deliberately ignored.
  for (const std::string& id : {imap_id, graph_id, blank_id}) (void)email::secrets::remove(id);
}

TEST_F(ImapProbe, AListingCutShortIsAFailure) {
  test_support::ScriptedImap server([](const std::string& line) -> std::string {
    if (line.rfind("A0001 ", 0) == 0) return "A0001 OK [CAPABILITY IMAP4rev1] in\r\n";
    if (line.rfind("A0002 ", 0) == 0) return "* LIST () \".\" INBOX\r\n* LIST () \".\" Arq\r\n\x04";
    return "";
  });
  EXPECT_EQ(probe(kAna, server.host_text(), "u", "p").error(), "IMAP connection closed during LIST");
}

TEST_F(ImapProbe, TheApplicationBindsTheCommand) {
  // Uses fresh handlers because the fixture binds the probe itself, which would hide its absence
  // from the application's own install.
  app::CommandHandlers plain;
  email::commands::install(plain);
  EXPECT_NE(plain.find("email_probe_imap"), nullptr);
}

}  // namespace
