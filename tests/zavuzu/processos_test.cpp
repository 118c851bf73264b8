// The case tree: span answers, labels, the process search and the listing against the fake portal.
#include "src/zavuzu/processos.h"

#include <gtest/gtest.h>

#include "tests/zavuzu/fake_portal.h"

namespace processos = zavuzu::processos;
using test_support::FakePortal;
using test_support::PortalReply;
using test_support::PortalRequest;
using zavuzu::FormPairs;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuErrorCode;

namespace {

using test_support::make_client;

// Collects the tree service's requests in the order they were logged. The whole logged path is
// compared, so a request whose path also carried a query would not be counted.
std::vector<PortalRequest> tree_requests(FakePortal& portal) {
  std::vector<PortalRequest> out;
  for (auto& r : portal.requests())
    if (r.path == "/habilus/Ajax/TreeElements.ashx") out.push_back(r);
  return out;
}

// Only a hyphen with a space on both sides ends the number, so "77/21.3T8LSB-A" stays whole. The
// label is trimmed before it is split: " - sem número" becomes "- sem número", which no longer
// holds a spaced hyphen and comes back as it is. Splitting first would give an empty number. A
// no-break space counts as a blank too.
TEST(ProcessLabels, CourtCaseNumberIsThePartBeforeTheFirstSpacedHyphen) {
  struct Case {
    const char* label;
    const char* want;
  } cases[] = {
      {"1234/20.0T8LSB - Juízo Local Cível - J2", "1234/20.0T8LSB"},
      {"  77/21.3T8LSB  ", "77/21.3T8LSB"},
      {"77/21.3T8LSB-A", "77/21.3T8LSB-A"},
      {" - sem número", "- sem número"},
      {"\xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(processos::court_case_number_from_label(c.label), c.want) << c.label;
}

// The id attribute is trimmed first and decoded afterwards, so ' %31%32 ' gives "12". A span with
// a missing or blank id gives no entry at all.
TEST(TreeSpans, IdsAreTrimmedAndDecodedOnceAndOnlyTheClassAsked) {
  const char* html =
      "<span class='process' id=' %31%32 '>  12/20 - x  </span>"
      "<span class='process'>sem id</span>"
      "<span class='process' id='  '>em branco</span>"
      "<span class='process' id='%20'>um espaço</span>"
      "<span class='section' id='S9'>outra classe</span>"
      "<div><span class='big process' id='a+b%2'></span></div>"
      "<span class='process' id='%C3%A7%FF'>ç</span>";
  auto spans = processos::parse_tree_spans(html, "process");
  // Six of the seven spans carry the class; the one without an id and the one with a blank id drop
  // out, which leaves four. The assertion stops the test before the indexes below could run past
  // the end.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].id, "12");
  EXPECT_EQ(spans[0].text, "12/20 - x");
  // '%20' is not blank when the raw attribute is trimmed, and the space it decodes to is not
  // trimmed again.
  EXPECT_EQ(spans[1].id, " ");
  // The class matches as one word among several ("big process"). A plus sign is not turned into a
  // space, and the incomplete escape "%2" is kept as written.
  EXPECT_EQ(spans[2].id, "a+b%2");
  EXPECT_EQ(spans[2].text, "");
  EXPECT_EQ(spans[3].id, "\xC3\xA7\xEF\xBF\xBD");  // an invalid byte becomes U+FFFD
  EXPECT_TRUE(processos::parse_tree_spans(html, "court").empty());
  // A class name that could not stand in a CSS selector gives an empty list, not an exception.
  EXPECT_TRUE(processos::parse_tree_spans(html, "no[t").empty());
}

TEST(TreeSpans, NestedSpansKeepTheirOwnText) {
  // Spans of the class never closed: each one's text leaves out the spans read inside it; a span
  // that gives no entry (no id) and other elements stay in the text around them.
  auto spans = processos::parse_tree_spans(
      "<span class=court id=a>Lisboa <span class=court id=b>Porto <span class=court>sem id <b>x</b>"
      "<span class=section id=s>secção</span><span class=court id=c>Faro", "court");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text, "Lisboa");
  // The text of b runs on through the span without an id, the bold "x" and the section span, then
  // stops where c begins, because c is an entry of its own.
  EXPECT_EQ(spans[1].text, "Porto sem id xsecção");
  EXPECT_EQ(spans[2].text, "Faro");
}

// Encoding works on UTF-8 bytes, so "ç" becomes the two escapes %C3%A7, and even the hyphen is
// escaped.
TEST(TreeSpans, IdsAreEncodedBackEveryByteButLettersAndDigits) {
  EXPECT_EQ(processos::encode_id("P/20 ç-x"), "P%2F20%20%C3%A7%2Dx");
  // Both escapes decode to a slash and come back with upper-case digits, so an id that arrives as
  // "%2f" is sent on as "%2F", not escaped a second time as "%252f".
  EXPECT_EQ(processos::encode_id(processos::decode_id("%2F%2f")), "%2F%2F");
  // The comparison is on the dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(processos::ProcessRef({"P/20", "S2", "1234 - x"}).to_json().dump(),
            R"({"id":"P/20","uno":"S2","label":"1234 - x"})");
}

TEST(ProcessSearch, PostsTheFormAndWalksToTheFirstMatch) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  // Blanks around and lower-case letters still match; the form and the tree carry the number as given.
  const std::string number = " 1234/20.0t8lsb ";
  auto found = processos::search_by_process_number(client, number);
  // The answer has two layers: an error when the search could not be carried out, and an empty
  // optional when it ran and found nothing. Both are checked before the reference is read.
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "P/20");
  EXPECT_EQ((*found)->uno, "S2");
  // The label is the portal's own text in upper case, not the number as it was typed.
  EXPECT_EQ((*found)->label, "1234/20.0T8LSB - Juízo Local Cível - J2");

  auto log = portal.requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/habilus/myhabilus/myhabilus.aspx");
  EXPECT_EQ(log[1].method, "POST");
  // The page's own controls share this ASP.NET name prefix; appPath and the hidden framework
  // fields go without it.
  const std::string p = "ctl00$ctl00$Conteudo$cpHabilus$";
  // The pairs are compared as a list, so their order must match too. The values of the hidden
  // state fields have to be those of the page fetched just before.
  const FormPairs want = {{"appPath", "/habilus"},
                          {"__EVENTTARGET", ""},
                          {"__EVENTARGUMENT", ""},
                          {"__VIEWSTATE", "/wEPDwUKMTIzNDU2Nzg5MA9kFgJmD2QWAg=="},
                          {"__VIEWSTATEGENERATOR", "8D0E13E6"},
                          {"__EVENTVALIDATION", "/wEdAAQ+ev+val"},
                          {p + "chkPMCache", "True"},
                          {p + "chkM", "on"},
                          {p + "chkMCache", "False"},  // absent on the page
                          {p + "rdbOpt", "1"},
                          {p + "rdbOptCache", "2"},
                          {p + "txtFindCache", ""},  // present without a value
                          {p + "txtFind", number},
                          {p + "btnGet.x", "15"},
                          {p + "btnGet.y", "19"},
                          {p + "sh", "1"},
                          {p + "IDN", ""},
                          {p + "UnO", "0"}};
  EXPECT_EQ(log[1].form, want);

  // Court C1, then its sections S1 and S2; the match in S2 ends the walk before court C2.
  auto tree = tree_requests(portal);
  // One request asks for the sections of C1, and one each for the processes of S1 and S2.
  ASSERT_EQ(tree.size(), 3u);
  const FormPairs court = {{"type", "court"}, {"court", "C1"},   {"text", number},
                           {"chkPM", "False"}, {"chkM", "True"}, {"searchOption", "1"}};
  EXPECT_EQ(tree[0].form, court);
  const FormPairs section = {{"type", "section"}, {"court", "C1"}, {"section", "S2"},      {"text", number},
                             {"chkPM", "False"},  {"chkM", "True"}, {"searchOption", "1"}};
  EXPECT_EQ(tree[2].form, section);
  // The whole search costs the GET, the POST and the three tree requests, so no page is fetched
  // twice.
  EXPECT_EQ(log.size(), 5u);
}

TEST(ProcessSearch, NothingFoundWalksEverythingOnceAndNoCourtsMeansNoTreeRequest) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto missing = processos::search_by_process_number(client, "5/24.0T8LSB");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(tree_requests(portal).size(), 2u + 3u);  // two courts, three sections

  // Emptying the log makes the count at the end cover the second search alone: the GET and the
  // POST.
  portal.clear_log();
  portal.page("POST", "/habilus/myhabilus/myhabilus.aspx",
              [](const PortalRequest&) { return PortalReply{200, "<html><body>Sem resultados</body></html>"}; });
  auto none = processos::search_by_process_number(client, "1234/20.0T8LSB");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(portal.requests().size(), 2u);
}

TEST(ProcessSearch, SessionAndPageFailures) {
  const std::string processos_path = "/habilus/myhabilus/myhabilus.aspx";
  struct Case {
    const char* name;
    // Runs on a fresh portal before the client is made, so it can replace any page the search will
    // ask for.
    std::function<void(FakePortal&)> script;
    ZavuzuErrorCode code;
    std::string message;  // "{url}" stands for the fake's base
  } cases[] = {
      {"login page served", [&](FakePortal& p) { p.serve("GET", processos_path, "login.html"); },
       ZavuzuErrorCode::invalid_credentials, "session expired while opening Processos"},
      {"redirected to a login address",
       [&](FakePortal& p) {
         // The login address itself answers 500, so this case holds only if the address reached is
         // judged before the HTTP status.
         p.page("GET", processos_path, [](const PortalRequest&) { return PortalReply{302, "", "/habilus/x/Login.aspx?r=1"}; });
         p.page("GET", "/habilus/x/Login.aspx", [](const PortalRequest&) { return PortalReply{500, "expirou"}; });
       },
       ZavuzuErrorCode::invalid_credentials, "session expired while opening Processos"},
      {"no view state",
       [&](FakePortal& p) {
         // The field is present but empty, which counts as missing. The court span shows that a
         // page with usable courts is still refused.
         p.page("GET", processos_path, [](const PortalRequest&) {
           return PortalReply{200, "<input name='__VIEWSTATE' value=''><span class='court' id='C1'>x</span>"};
         });
       },
       ZavuzuErrorCode::unexpected_response, "myhabilus.aspx missing __VIEWSTATE"},
      {"search answered by the login page", [&](FakePortal& p) { p.serve("POST", processos_path, "login.html"); },
       ZavuzuErrorCode::invalid_credentials, "session expired during process search"},
      {"tree service fails",
       [&](FakePortal& p) {
         p.page("POST", "/habilus/Ajax/TreeElements.ashx", [](const PortalRequest&) { return PortalReply{500, "oops"}; });
       },
       ZavuzuErrorCode::unexpected_response, "TreeElements.ashx returned HTTP 500 at {url}/habilus/Ajax/TreeElements.ashx"},
  };
  // A new portal for each case keeps one script from leaking into the next.
  for (const auto& c : cases) {
    FakePortal portal;
    c.script(portal);
    ZavuzuClient client = make_client(portal.base());
    auto r = processos::search_by_process_number(client, "1234/20.0T8LSB");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    std::string want = c.message;
    // The fake's address is known only once it exists, so the five characters of "{url}" are
    // swapped for it here.
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, portal.base());
    EXPECT_EQ(r.error().message, want) << c.name;
  }
}

TEST(ProcessListing, EveryProcessInTreeOrderWithoutFilter) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto all = processos::list_active_processes(client);
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::vector<std::string> got;
  for (const auto& p : *all) got.push_back(p.id + "@" + p.uno);
  // C3 has no sections and adds nothing; P10 listed under two sections appears twice.
  EXPECT_EQ(got, (std::vector<std::string>{"P10@S1", "P/20@S2", "P21@S2", "P30@S3", "P10@S3"}));
  EXPECT_EQ((*all)[2].label, "77/21.3T8LSB");

  auto tree = tree_requests(portal);
  // All three courts are asked, including the one without sections, and then three sections. The
  // search above walked only two courts because it takes them from the answer to its form.
  ASSERT_EQ(tree.size(), 3u + 3u);
  // Without a filter the text is empty and chkM is "False", where the search sends "True".
  const FormPairs court = {{"type", "court"}, {"court", "C1"},    {"text", ""},
                           {"chkPM", "False"}, {"chkM", "False"}, {"searchOption", "1"}};
  EXPECT_EQ(tree[0].form, court);
  // Method and path are joined without a space, hence the odd-looking text. The listing must take
  // its courts from the opening page and never post the search form.
  for (const auto& r : portal.requests()) EXPECT_NE(r.method + r.path, "POST/habilus/myhabilus/myhabilus.aspx");
}

TEST(ProcessListing, ATreeFailureDropsEverythingAndALoginPageIsAnExpiredSession) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  portal.page("POST", "/habilus/Ajax/TreeElements.ashx", [](const PortalRequest& req) {
    // S3 fails after other sections have answered, so the error below shows that processes already
    // read are not returned as a partial list.
    if (req.param("section") == "S3") return PortalReply{503, "busy"};
    // Other requests get their fixture by type and id: court C1 reads "tree/court-C1.html" and
    // section S2 reads "tree/section-S2.html".
    return PortalReply{200, test_support::portal_fixture("tree/" + req.param("type") + "-" +
                                                         (req.param("type") == "court" ? req.param("court") : req.param("section")) +
                                                         ".html")};
  });
  auto failed = processos::list_active_processes(client);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "TreeElements.ashx returned HTTP 503 at " + portal.base() + "/habilus/Ajax/TreeElements.ashx");

  // The failing tree script is still in place, but the login page ends the listing before the tree
  // is asked, so the error is a different one.
  portal.serve("GET", "/habilus/myhabilus/myhabilus.aspx", "login.html");
  auto expired = processos::list_active_processes(client);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code, ZavuzuErrorCode::invalid_credentials);
  EXPECT_EQ(expired.error().message, "session expired while opening Processos");
}

}  // namespace
