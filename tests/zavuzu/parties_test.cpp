// The parties reader: the intervenientes list, party pages, and the fetches against the fake portal.
#include "src/zavuzu/parties.h"

#include <gtest/gtest.h>

#include "tests/zavuzu/fake_portal.h"

namespace parties = zavuzu::parties;
using test_support::FakePortal;
using test_support::PortalReply;
using test_support::PortalRequest;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuErrorCode;

namespace {

using test_support::make_client;

/// "id|role|name|parent" per entry.
std::vector<std::string> flat(const std::vector<parties::TreeParty>& list) {
  // A missing parent shows as "-" while an empty role leaves its field blank, so "a||Ana|-" is an
  // entry with a name but neither role nor parent.
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id + "|" + p.role + "|" + p.name + "|" + p.parent.value_or("-"));
  return out;
}

TEST(Intervenientes, TheFixtureTreeWithDependants) {
  auto list = parties::parse_intervenientes_tree(test_support::portal_fixture("intervenientes.html"));
  // The list is flat and in document order: a dependant follows its party and names it by id.
  // Roles keep the letter case of the page, as M3 shows.
  EXPECT_EQ(flat(list), (std::vector<std::string>{
                            "I-1|Autor|Maria da Silva|-",
                            "M1|Mandatário|Dr. Rui Costa|I-1",
                            "M2|Mandatário|Dra. Ana Sequeira|I-1",
                            "I2|Réu|Construções Lda.|-",
                            "M3|MANDATÁRIO|Dr. Pedro Lemos|I2",
                        }));
}

TEST(Intervenientes, EntryRulesAndParents) {
  // The role is the bold text without its colon or, when the bold text gives none, whatever stands
  // before the first colon. An entry with an empty bold keeps "Réu: Bento" whole as its name. The
  // id of the dependants list matches in any letter case, and in '%41%zz' the valid escape is
  // decoded while the broken one stays as it is.
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::string> want;
  } cases[] = {
      {"bold role, colon inside", "<ul id=interv><li><span class=interv id=a><b>Autor:</b>  Ana</span></li></ul>",
       {"a|Autor|Ana|-"}},
      {"colon without bold", "<ul id=interv><li><span class=interv id=a> Autor :  Ana  Maria </span></li></ul>",
       {"a|Autor|Ana Maria|-"}},
      {"no colon, no bold", "<ul id=interv><li><span class=interv id=a>Ana Maria</span></li></ul>", {"a||Ana Maria|-"}},
      {"empty bold falls back to the colon",
       "<ul id=interv><li><span class=interv id=a><strong> : </strong>Réu: Bento</span></li></ul>", {"a||Réu: Bento|-"}},
      {"neither role nor name", "<ul id=interv><li><span class=interv id=a> </span></li></ul>", {}},
      {"dependants before any party have no parent",
       "<ul id=interv><li><ul id=dependentes><li><span class=interv id=d>Filho</span></li></ul>"
       "<span class=interv id=p>Pai</span></li></ul>",
       {"d||Filho|-", "p||Pai|-"}},
      {"another list passes the outer parent down",
       "<ul id=interv><li><span class=interv id=p>Pai</span><ul id=dependentes><li><span class=interv id=f>Filho</span>"
       "<ul class=x><li><span class=interv id=n>Neto</span></li></ul></li></ul></li></ul>",
       {"p||Pai|-", "f||Filho|p", "n||Neto|p"}},
      {"a skipped entry keeps the last party of its item",
       "<ul id=interv><li><span class=interv id=p>Pai</span><span class=interv>sem id</span>"
       "<ul id=DEPENDENTES><li><span class=interv id='%41%zz'>Filho</span></li></ul></li></ul>",
       {"p||Pai|-", "A%zz||Filho|p"}},
      {"other children are ignored with their content",
       "<ul id=interv><li><div><span class=interv id=x>Escondido</span></div></li><p>x</p></ul>", {}},
      {"no interv list", "<ul><li><span class=interv id=x>Fora</span></li></ul>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(parties::parse_intervenientes_tree(c.page)), c.want) << c.name;
}

TEST(PartyPage, NifContactsAndEmail) {
  auto d = parties::parse_party_detail(test_support::portal_fixture("party_M1.html"));
  // The digits are looked for only after the first "nif", even when that is inside a longer word,
  // so a later real one is not reached.
  EXPECT_FALSE(d.nif.has_value());  // "significativo" holds the first "nif"
  // The page's e-mail is kept apart from the contacts: both e-mail rows stay in the list, and the
  // last of them also fills the email member.
  ASSERT_EQ(d.contacts.size(), 3u);
  EXPECT_EQ(d.contacts[0].to_json().dump(), R"({"type":"email","value":"rui.costa@advogados.pt"})");
  EXPECT_EQ(d.contacts[1].type, "mobile");
  EXPECT_EQ(d.email.value_or(""), "RUI@costa.pt");  // the last e-mail row wins

  auto m2 = parties::parse_party_detail(test_support::portal_fixture("party_M2.html"));
  // Here the first "nif" on the page is followed by the number, so the same search succeeds.
  EXPECT_EQ(m2.nif.value_or(""), "123456789");
  ASSERT_EQ(m2.contacts.size(), 3u);
  EXPECT_EQ(m2.contacts[0].type, "address");
  // An address spread over several lines is folded into one line with single spaces.
  EXPECT_EQ(m2.contacts[0].value, "Rua Augusta, 100 1100-053 Lisboa");
  EXPECT_EQ(m2.contacts[1].type, "landline");
  EXPECT_EQ(m2.contacts[2].to_json().dump(), R"({"type":"email","value":"ana@sequeira.pt"})");  // from the mailto link
  EXPECT_EQ(m2.email.value_or(""), "ana@sequeira.pt");

  EXPECT_EQ(parties::parse_party_detail(test_support::portal_fixture("party_I2.html")).nif.value_or(""), "501");
}

TEST(PartyPage, ContactTypes) {
  // Icon and value decide together. An e-mail value wins over an unrelated icon, and a phone icon
  // makes 213456789 mobile although the number alone would be a landline. A landline has nine
  // digits, blanks aside, so both 21345678 and the +351 form fall to other, as does any number
  // beside the fax icon. The http prefix is case-sensitive, the icon name is not.
  struct Case {
    const char* icon;
    const char* value;
    const char* want;
  } cases[] = {
      {"img/Phone.png", "213456789", "mobile"},       {"img/x.png", "213 456 789", "landline"},
      {"img/fax.png", "213456789", "other"},          {"img/x.png", "+351 213 456 789", "other"},
      {"img/x.png", "ana@x.pt", "email"},             {"img/court.png", "ana@x.pt", "email"},
      {"img/HOME.gif", "Rua A", "address"},           {"img/telemovel.png", "x", "mobile"},
      {"img/www.png", "x", "website"},                {"img/x.png", "http://a.pt", "website"},
      {"img/x.png", "Http://a.pt", "other"},          {"img/x.png", "21345678", "other"},
  };
  for (const auto& c : cases) {
    const std::string page = std::string("<table><tr><td><img src='") + c.icon + "'></td><td>" + c.value + "</td></tr></table>";
    auto d = parties::parse_party_detail(page);
    // Stops the test before contacts[0] is read from an empty list.
    ASSERT_EQ(d.contacts.size(), 1u) << c.icon << " " << c.value;
    EXPECT_EQ(d.contacts[0].type, c.want) << c.icon << " " << c.value;
  }
  // Rows without two cells, an icon or a value are passed over; a mailto link is only a fallback.
  auto d = parties::parse_party_detail(
      "<table><tr><td><img src='a.png'></td></tr><tr><td>x</td><td>y</td></tr><tr><td><img></td><td>y</td></tr>"
      "<tr><td><img src='a.png'></td><td> </td></tr>"
      "<tr><td><img src='email.png'></td><td><a href='mailto:  ze@x.pt '></a></td></tr></table>"
      "<a href='mailto:outro@x.pt'>outro@x.pt</a>");
  // Only the last row counts: its cell has no text, so the address comes from the link and is
  // trimmed. The link outside the table does not replace it, because a row has already supplied
  // the e-mail.
  ASSERT_EQ(d.contacts.size(), 1u);
  EXPECT_EQ(d.contacts[0].value, "ze@x.pt");
  EXPECT_EQ(d.email.value_or(""), "ze@x.pt");
}

TEST(PartyPage, NestedContactTablesAreContactsOfTheirOwn) {
  // Contact tables opened in the value cell of the row before, never closed: every row is one
  // contact with its own value; the icon search does not reach into a nested row either.
  std::string page = "<p>NIF: 500 100 200</p>";
  const char* values[] = {"ana@x.pt", "912 345 678", "Rua A"};
  const char* icons[] = {"mail.png", "phone.png", "home.png"};
  // The second td closes the first one implicitly, but the cell with the value stays open, so the
  // next table lands inside it. Row three is thus nested two levels deep, and a plain text read of
  // the first value would take in the other two.
  for (int i = 0; i < 3; ++i) page += std::string("<table><tr><td><img src=") + icons[i] + "><td>" + values[i];
  auto d = parties::parse_party_detail(page);
  // The number ends at the first character that is not a digit, so "500 100 200" gives 500.
  EXPECT_EQ(d.nif.value_or(""), "500");
  ASSERT_EQ(d.contacts.size(), 3u);
  EXPECT_EQ(d.contacts[0].to_json().dump(), R"({"type":"email","value":"ana@x.pt"})");
  EXPECT_EQ(d.contacts[1].to_json().dump(), R"({"type":"mobile","value":"912 345 678"})");
  EXPECT_EQ(d.contacts[2].to_json().dump(), R"({"type":"address","value":"Rua A"})");
  // The outer row has two cells, but the only icon belongs to the nested row, so the outer one is
  // no contact and just the inner row is reported.
  auto no_icon = parties::parse_party_detail(
      "<table><tr><td>sem ícone<table><tr><td><img src=phone.png></td><td>911</td></tr></table></td><td>x</td></tr></table>");
  ASSERT_EQ(no_icon.contacts.size(), 1u);
  EXPECT_EQ(no_icon.contacts[0].value, "911");

  // Mailto links inside an empty one: the first that gives an address wins.
  auto links = parties::parse_party_detail(
      "<a href='mailto:'><table><tr><td><a href='mailto:'></a><a href='mailto:  x@y.pt '></a></td></tr></table></a>"
      "<a href='mailto:z@y.pt'>z@y.pt</a>");
  EXPECT_EQ(links.email.value_or(""), "x@y.pt");
}

// The role is trimmed, lower-cased and then matched as a prefix, which lets "mandatário do Autor"
// through. "Mandatarió" fails because its accented o is left alone.
TEST(PartyRoles, MandatarioTest) {
  // Only the a's lose their accents: "Mandatàrio" passes, the feminine form does not.
  for (const char* yes : {"Mandatário", "MANDATÁRIO", "  mandatário do Autor", "Mandatario", "Mandatàrio"})
    EXPECT_TRUE(parties::is_mandatario_role(yes)) << yes;
  for (const char* no : {"Mandatária", "Mandante", "Autor", "", "Mandatarió"})
    EXPECT_FALSE(parties::is_mandatario_role(no)) << no;
}

TEST(PartyFetch, EveryPartyWithItsPageAndAFailingPageLeftEmpty) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  // The ids are passed unencoded; the slash in "P/20" is there to show the encoding in the request
  // log below.
  auto list = parties::fetch_parties(client, "P/20", "S2");
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 5u);
  // I-1 has no party page (404): no contacts, no NIF, no e-mail.
  EXPECT_EQ((*list)[0].to_json().dump(), R"({"role":"Autor","name":"Maria da Silva","zavuzuIntervenienteId":"I-1","contacts":[]})");
  EXPECT_EQ((*list)[2].to_json().dump(),
            R"({"role":"Mandatário","name":"Dra. Ana Sequeira","taxId":"123456789","zavuzuIntervenienteId":"M2",)"
            R"("parentZavuzuIntervenienteId":"I-1","contacts":[{"type":"address","value":"Rua Augusta, 100 1100-053 Lisboa"},)"
            R"({"type":"landline","value":"213 456 789"},{"type":"email","value":"ana@sequeira.pt"}],"email":"ana@sequeira.pt"})");
  auto log = portal.requests();
  // One request for the list and one for each of the five parties, in list order.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].path, "/habilus/myhabilus/i.aspx?ID=P%2F20&UNO=S2");
  EXPECT_EQ(log[1].path, "/habilus/myhabilus/id.aspx?ID=I%2D1");  // decoded once, encoded again
  EXPECT_EQ(parties::TreeParty({"M1", "Mandatário", "Rui", "I-1"}).to_json().dump(),
            R"({"id":"M1","role":"Mandatário","name":"Rui","parent":"I-1"})");
}

TEST(PartyFetch, MandatarioEmailsInOrderOncePerAddress) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto emails = parties::fetch_mandatario_emails(client, "P/20", "S2");
  ASSERT_TRUE(emails.ok()) << emails.error().message;
  EXPECT_EQ(*emails, (std::vector<std::string>{"RUI@costa.pt", "rui.costa@advogados.pt", "ana@sequeira.pt", "pedro@lemos.pt"}));
  for (const auto& r : portal.requests()) {
    // The ids of the two other parties start with I, as I-1 and I2, so this one pattern covers
    // both; their pages are not needed to collect these addresses.
    EXPECT_EQ(r.path.find("id.aspx?ID=I"), std::string::npos) << "a party that is no mandatário was fetched: " << r.path;
  }
}

TEST(PartyFetch, ListPageFailures) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  // The handler stays in place for both fetches below, since each begins with the list page and
  // has to pass its failure on.
  portal.page("GET", "/habilus/myhabilus/i.aspx", [](const PortalRequest&) { return PortalReply{403, "proibido"}; });
  auto r = parties::fetch_parties(client, "P1", "S1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ZavuzuErrorCode::unexpected_response);
  // The message carries the full address with its query, so the failing process can be told from
  // the error alone.
  EXPECT_EQ(r.error().message, "i.aspx returned HTTP 403 at " + portal.base() + "/habilus/myhabilus/i.aspx?ID=P1&UNO=S1");
  EXPECT_FALSE(parties::fetch_mandatario_emails(client, "P1", "S1").ok());

  // The login page with a 2xx status is no failure: it simply lists nobody.
  portal.serve("GET", "/habilus/myhabilus/i.aspx", "login.html");
  auto empty = parties::fetch_parties(client, "P1", "S1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto detail = parties::fetch_party_detail(client, "nobody");
  ASSERT_FALSE(detail.ok());
  // Called directly, a missing party page is an error; it is fetch_parties that turns the same 404
  // into an entry without details.
  EXPECT_EQ(detail.error().message, "id.aspx returned HTTP 404 at " + portal.base() + "/habilus/myhabilus/id.aspx?ID=nobody");
}

}  // namespace
