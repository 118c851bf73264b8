// The act history walk and the act document download, against tables of small pages and the fake portal.
#include "src/zavuzu/historico.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/fixture_file.h"
#include "tests/zavuzu/fake_portal.h"

namespace historico = zavuzu::historico;
namespace fs = std::filesystem;
using test_support::FakeAttachment;
using test_support::FakeDocument;
using test_support::FakePopup;
using test_support::FakePortal;
using test_support::PortalReply;
using test_support::PortalRequest;
using zavuzu::FormPairs;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuErrorCode;

namespace {

using test_support::make_client;

// Reduces rows to their references in the order found, so one vector comparison checks which rows
// came back, how many and in what order.
std::vector<std::string> refs(const std::vector<historico::HistoricoRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.reference);
  return out;
}

// Filters a snapshot of the portal's log, keeping the order of arrival. The fragment may match
// anywhere in the path or the query as sent, so it has to be written in its percent-encoded form;
// "w=CX" finds a document by its token.
std::vector<PortalRequest> requests_to(FakePortal& portal, const std::string& fragment) {
  std::vector<PortalRequest> out;
  for (auto& r : portal.requests())
    if (r.path.find(fragment) != std::string::npos) out.push_back(r);
  return out;
}

using test_support::read_file;

/// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  // mkdtemp overwrites the six X's in place, so it needs a writable string that ends in them;
  // path_ takes its own copy of the result before the string goes away.
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "quendra-readers-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // inside a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  /// The files of the attachments folder below this one.
  std::vector<fs::path> files() const {
    // Stays empty when no download has created the folder yet; iterating over a missing directory
    // would throw. The order of the entries is unspecified, so callers look at the count or at
    // each name by itself.
    std::vector<fs::path> out;
    if (fs::exists(path_ / "zavuzu"))
      for (const auto& e : fs::directory_iterator(path_ / "zavuzu")) out.push_back(e.path());
    return out;
  }

 private:
  fs::path path_;
};

// ---- the grid ----

TEST(HistoricoPage, RowsOfTheFixturePage) {
  auto page = historico::parse_historico_page(test_support::portal_fixture("historico_1.html"));
  EXPECT_TRUE(page.has_next);
  ASSERT_EQ(refs(page.rows), (std::vector<std::string>{"1005", "1004", "1003"}));
  // Comparing the dumped text checks the absent fields too, because a field without a value leaves
  // no key at all. The date becomes midnight UTC.
  EXPECT_EQ(page.rows[0].to_json().dump(),
            R"({"reference":"1005","name":"Notificação de despacho","occurredAt":"2024-03-12T00:00:00.000Z",)"
            R"("destination":"Mandatário do Autor","partyName":"Dr. Rui Costa","popupW":"Zk9P%2Bq"})");
  // Four cells: no destination, party or quality; no link: no token.
  EXPECT_EQ(page.rows[1].to_json().dump(),
            R"({"reference":"1004","name":"Requerimento","occurredAt":"2024-03-05T00:00:00.000Z"})");
  // No date; a blank destination is absent; the token stops at the quote's entity.
  EXPECT_EQ(page.rows[2].to_json().dump(),
            R"({"reference":"1003","name":"Despacho","partyName":"Maria da Silva","quality":"Autor","popupW":"AbC9"})");
}

TEST(HistoricoPage, NestedGridRowsAreRowsOfTheirOwn) {
  // Rows opened inside the last cell of the row before, never closed: each row keeps its own
  // texts, the cell around a nested grid row leaves that row out, and cells counted at any depth
  // still give the nested row's first cells as destination, party and quality.
  std::string page = "<table id=dgHist>";
  // Nothing opened here is closed, so row 2 starts in a table inside the fourth cell of row 1, and
  // row 3 likewise inside row 2. Each row has its date, reference, link and name in its first four
  // cells.
  for (int i = 1; i <= 3; ++i)
    page += "<tr><td>" + std::to_string(i) + "/1/2020<td>" + std::to_string(i) +
            "<td><a href=\"javascript:open('DocHistoricoPopup.aspx?w=W" + std::to_string(i) + "')\">doc</a><td>acto " +
            std::to_string(i) + "<table>";
  auto rows = historico::parse_historico_page(page).rows;
  ASSERT_EQ(rows.size(), 3u);
  // Seen from row 1, the fifth, sixth and seventh cells at any depth are the first three of row 2:
  // "2/1/2020", "2" and "doc". They become destination, party and quality, while the name stays
  // "acto 1" without the nested text.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"reference":"1","name":"acto 1","occurredAt":"2020-01-01T00:00:00.000Z","destination":"2/1/2020",)"
            R"("partyName":"2","quality":"doc","popupW":"W1"})");
  // Row 3 is the innermost and has just four cells, so those three fields are absent.
  EXPECT_EQ(rows[2].to_json().dump(), R"({"reference":"3","name":"acto 3","occurredAt":"2020-01-03T00:00:00.000Z","popupW":"W3"})");

  // The pop-up token of a nested row is not the token of the row around it.
  auto outer = historico::parse_historico_page(
      "<table id=dgHist><tr><td>1/1/2020</td><td>7</td><td><table><tr><td>d</td><td>8</td>"
      "<td><a href='DocHistoricoPopup.aspx?w=INNER'>x</a></td><td>n</td></tr></table></td><td>acto</td></tr></table>");
  // Rows come in document order, the outer one before the one nested in it.
  ASSERT_EQ(refs(outer.rows), (std::vector<std::string>{"7", "8"}));
  EXPECT_FALSE(outer.rows[0].popup_w.has_value());
  EXPECT_EQ(outer.rows[1].popup_w.value_or(""), "INNER");

  // A layout table of fewer than four cells is no grid row: its text stays in the cell around it.
  auto layout = historico::parse_historico_page(
      "<table id=dgHist><tr><td>1/1/2020</td><td>9</td><td></td>"
      "<td><table><tr><td>Notificação</td><td>de despacho</td></tr></table></td></tr></table>");
  ASSERT_EQ(layout.rows.size(), 1u);
  // The texts of the two layout cells are joined without a space, as the markup has none between
  // them.
  EXPECT_EQ(layout.rows[0].name, "Notificaçãode despacho");
  // The cell holding the layout table is the fourth, so the first cell inside that table counts as
  // the fifth, which is where the destination is read.
  EXPECT_EQ(layout.rows[0].destination.value_or(""), "Notificação");
}

// The page has to mention btnPSeguinte somewhere, or there is no next page whatever the pager
// says. An element with that exact name or id settles it; when the mention is only text, the pager
// decides, and "Página n / m" means more when n is below m. Numbers that can't be read count as 0:
// an unreadable current page gives 0 < 3 and true, an oversized total gives 3 < 0 and false.
TEST(HistoricoPage, NextPageRules) {
  struct Case {
    const char* name;
    const char* page;
    bool want;
  } cases[] = {
      {"no mention at all, pager says more", "<div>Página 1 / 3</div>", false},
      {"the button", "<input type=image name=btnPSeguinte>", true},
      {"by id", "<a id=btnPSeguinte>seguinte</a>", true},
      {"script only, page 2 of 3", "<script>'btnPSeguinte'</script><div>Página 2 / 3</div>", true},
      {"script only, page 3 of 3", "<script>'btnPSeguinte'</script><div>Página 3/3</div>", false},
      {"script only, no pager", "<script>'btnPSeguinte'</script>", false},
      {"the pager split over elements", "<script>'btnPSeguinte'</script><b>Página</b>\n<i>1</i> / <i>2</i>", true},
      {"another script's digits count as 0", "<script>'btnPSeguinte'</script>Página \xD9\xA2 / 3", true},
      {"too large a number counts as 0", "<script>'btnPSeguinte'</script>Página 3 / 99999999999", false},
      {"the button's name in another case", "<script>'btnPSeguinte'</script><input name=BTNPSEGUINTE>", false},
  };
  // The case name is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(historico::parse_historico_page(c.page).has_next, c.want) << c.name;

  // A value that is missing and one made only of blanks give the same result, nothing. The
  // no-break space (C2 A0 in UTF-8) is trimmed like other blanks, while blanks inside a text are
  // kept.
  EXPECT_FALSE(historico::nonempty(std::nullopt).has_value());
  EXPECT_FALSE(historico::nonempty(std::string(" \xC2\xA0\t")).has_value());
  EXPECT_EQ(historico::nonempty(std::string(" a b ")).value_or(""), "a b");
}

// ---- the walk ----

TEST(HistoricoWalk, StopsAtTheFirstKnownReference) {
  struct Case {
    historico::KnownReferences known;
    std::vector<std::string> want;
    // Postbacks expected after the first GET. The fixtures hold 1005 to 1003, 1002 to 1000, then
    // 999 and 998, so knowing 1001 stops the walk on the second page after one postback. 1000 is
    // left out as well, though it is not in the known set. " 1001" with its leading blank matches
    // nothing, as references are compared exactly.
    std::size_t posts;
  } cases[] = {
      {{}, {"1005", "1004", "1003", "1002", "1001", "1000", "999", "998"}, 2},
      {{"1001", "999"}, {"1005", "1004", "1003", "1002"}, 1},
      {{"1005"}, {}, 0},
      {{" 1001"}, {"1005", "1004", "1003", "1002", "1001", "1000", "999", "998"}, 2},
  };
  for (const auto& c : cases) {
    // A new portal for each case keeps the request count below free of the earlier walks.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    auto rows = historico::walk_historico(client, "P/20", "S2", c.known);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(refs(*rows), c.want);
    auto log = portal.requests();
    ASSERT_EQ(log.size(), 1 + c.posts);
    // The slash in the process id has to travel as %2F within the query value.
    EXPECT_EQ(log[0].path, "/habilus/myhabilus/h.aspx?ID=P%2F20&UNO=S2");
  }
}

TEST(HistoricoWalk, EachPostbackIsBuiltFromThePageItAnswers) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto rows = historico::walk_historico(client, "P/20", "S2", {});
  ASSERT_TRUE(rows.ok());
  auto posts = requests_to(portal, "h.aspx");
  // The list starts with the GET of the first page, so the postbacks are at indexes 1 and 2.
  ASSERT_EQ(posts.size(), 3u);
  // FormPairs compares in order, so the fields must be sent in this order as well as with these
  // values. The image button adds its click position as the .x and .y pairs, the way a browser
  // submits one; without them the form would not say which button was pressed.
  const FormPairs first = {{"__EVENTTARGET", ""},       {"__EVENTARGUMENT", ""},  {"__VIEWSTATE", "HIST-VS-1"},
                           {"__VIEWSTATEGENERATOR", "HGEN"}, {"__EVENTVALIDATION", "HEV-1"}, {"DrpPager", "20"},
                           {"txtLID", "L-1"},           {"txtFID", ""},           {"pindex", "0"},
                           {"pcount", "20"},            {"btnPSeguinte.x", "5"},  {"btnPSeguinte.y", "6"}};
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].path, "/habilus/myhabilus/h.aspx?ID=P%2F20&UNO=S2");
  EXPECT_EQ(posts[1].form, first);
  // View state, event validation, page size, txtLID, txtFID and pindex all differ from the first
  // postback. A value carried over from the first page instead of being read from the second would
  // show up here.
  const FormPairs second = {{"__EVENTTARGET", ""},       {"__EVENTARGUMENT", ""},  {"__VIEWSTATE", "HIST-VS-2"},
                            {"__VIEWSTATEGENERATOR", "HGEN"}, {"__EVENTVALIDATION", "HEV-2"}, {"DrpPager", "50"},
                            {"txtLID", ""},              {"txtFID", "F-2"},        {"pindex", "1"},
                            {"pcount", "50"},            {"btnPSeguinte.x", "5"},  {"btnPSeguinte.y", "6"}};
  EXPECT_EQ(posts[2].form, second);
}

TEST(HistoricoWalk, PostbackGoesToTheFinalUrlOfARedirectedPage) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  portal.page("GET", "/habilus/myhabilus/h.aspx",
              [](const PortalRequest&) { return PortalReply{302, "", "/habilus/myhabilus/hist/h.aspx?s=9"}; });
  // Only the redirect target gets these two pages. The second answer is historico_3.html, so 999
  // following directly after 1003 shows that the postback reached the new address.
  portal.serve("GET", "/habilus/myhabilus/hist/h.aspx", "historico_1.html");
  portal.serve("POST", "/habilus/myhabilus/hist/h.aspx", "historico_3.html");
  auto rows = historico::walk_historico(client, "P1", "S1", {});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(refs(*rows), (std::vector<std::string>{"1005", "1004", "1003", "999", "998"}));
  // The query of the final URL is kept, and the ID and UNO of the first request are not added to
  // it.
  EXPECT_EQ(portal.requests().back().method + " " + portal.requests().back().path, "POST /habilus/myhabilus/hist/h.aspx?s=9");
}

TEST(HistoricoWalk, Failures) {
  const std::string h = "/habilus/myhabilus/h.aspx";
  {
    // Redirected to the login page: no grid, no next page, nothing new.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    portal.page("GET", h, [](const PortalRequest&) { return PortalReply{302, "", "/habilus/myhabilus/login.aspx?ReturnUrl=h"}; });
    // The redirect is followed and the login page parsed like any other, so a lost session gives
    // an ok result with no rows. An empty list therefore does not prove that the process has no
    // history.
    auto rows = historico::walk_historico(client, "P1", "S1", {});
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
  }
  {
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    // The body is a valid grid with three rows and a next page, so this fails only if the status
    // is checked before the content is used.
    portal.page("GET", h, [](const PortalRequest&) { return PortalReply{500, test_support::portal_fixture("historico_1.html")}; });
    auto rows = historico::walk_historico(client, "P1", "S1", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().code, ZavuzuErrorCode::unexpected_response);
    EXPECT_EQ(rows.error().message, "h.aspx returned HTTP 500 at " + portal.base() + h + "?ID=P1&UNO=S1");
  }
  {
    // A postback that cannot complete discards the rows of the pages before it.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    // The first page is read normally; the postback is then sent on to a port where no connection
    // can be made, which gives a network error instead of an unexpected response.
    portal.page("POST", h, [](const PortalRequest&) { return PortalReply{302, "", "http://127.0.0.1:1/closed"}; });
    auto rows = historico::walk_historico(client, "P1", "S1", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().code, ZavuzuErrorCode::network);
  }
  {
    // A portal that answers the same page for ever does not hold the walk.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    // GET and POST both answer the same fixture, which still offers a next page, so has_next alone
    // would keep the walk going.
    portal.serve("GET", h, "historico_2.html");
    portal.serve("POST", h, "historico_2.html");
    auto rows = historico::walk_historico(client, "P1", "S1", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, "h.aspx answered the same page again at " + portal.base() + h + "?ID=P1&UNO=S1");
  }
  {
    // Nor does one whose pages differ every time but never end.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    // The handler is copied into the portal and runs on the server's thread while the test keeps
    // its own handle, hence a shared counter that is also atomic.
    auto counter = std::make_shared<std::atomic<int>>(0);
    portal.page("POST", h, [counter](const PortalRequest&) {
      // A new view state each time keeps the repeated page check from ending the walk, and the
      // button makes has_next true, so only the page limit is left to stop it.
      return PortalReply{200, "<input name=__VIEWSTATE value=" + std::to_string(++*counter) +
                                  "><input type=image name=btnPSeguinte>"};
    });
    auto rows = historico::walk_historico(client, "P1", "S1", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, "h.aspx still offered a next page after 1000 pages");
    // The limit of 1000 pages includes the one from the GET, which leaves 999 postbacks.
    EXPECT_EQ(counter->load(), 999);
  }
}

// ---- the pop-up's pieces ----

TEST(DocumentPopup, ListsChoicesLinksAndNames) {
  // The attachments list carries only an id and the documents list only a name, so the lookups
  // below exercise both ways of finding a select.
  const std::string page =
      "<select id=lstAnexos><option value='a1'>Anexo  1</option><option>sem valor</option>"
      "<option value='' selected>vazio</option><option value='a2' selected=''>Anexo 2</option></select>"
      "<select name='ucActoView$ucDocumentosAto$ddlDocumentos'><option value='d1'>D1</option></select>";
  // Options with a missing or empty value can't be chosen by a postback and are dropped, which
  // leaves two of the four. Runs of blanks in the text shrink to one.
  auto options = historico::parse_select_options(page, "select#lstAnexos option");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].text, "Anexo 1");
  EXPECT_FALSE(options[0].selected);
  // The presence of the selected attribute counts, even with an empty value.
  EXPECT_TRUE(options[1].selected);
  // Options nested through a template: each keeps its own text.
  auto nested = historico::parse_select_options(
      "<select id=lstAnexos><template><option value=1>A<div><option value=2>B<div><option value=3>C</select>",
      "select#lstAnexos option");
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(nested[0].text + nested[1].text + nested[2].text, "ABC");
  auto doc = platform::html::Document::parse(page);
  // The first selected option has no value: the first option with one is taken instead.
  EXPECT_EQ(historico::selected_option_value(doc, "lstAnexos", "lstAnexos").value_or(""), "a1");
  auto chosen = platform::html::Document::parse(
      "<select name=lstAnexos><option value=a1>1</option><option value=a2 selected>2</option></select>");
  // Here the select has only a name, and the selected option wins over the first one.
  EXPECT_EQ(historico::selected_option_value(chosen, "lstAnexos", "lstAnexos").value_or(""), "a2");
  // Without a selected option with a value, the first option with one.
  EXPECT_EQ(historico::selected_option_value(doc, "ucActoView$ucDocumentosAto$ddlDocumentos",
                                             "ucActoView_ucDocumentosAto_ddlDocumentos")
                .value_or(""),
            "d1");
  // A select that is not on the page gives nothing, the same as having no choice to make.
  EXPECT_FALSE(historico::selected_option_value(doc, "outra", "outra").has_value());

  struct Link {
    const char* html;
    // The expected token, or null when the text holds none. It ends at a quote, an ampersand, a
    // blank or a closing angle bracket, and keeps its percent-encoding: "Ab%2B9" is not decoded to
    // "Ab+9". The text is searched as it stands, so a window.open call in a script works like an
    // href.
    const char* want;
  } links[] = {
      {"<a href=\"ActoProcessual.aspx?w=Ab%2B9&amp;x=1\">", "Ab%2B9"},
      {"<a href='ActoProcessual.aspx?w=Q1'>", "Q1"},
      {"window.open(\"ProcessosMandatario/ActoProcessual.aspx?w=Z z\")", "Z"},
      {"<a href=ActoProcessual.aspx?w=R7>doc</a>", "R7"},
      {"<a href='ActoProcessual.aspx?id=1'>", nullptr},
  };
  for (const auto& l : links) {
    auto w = historico::extract_acto_processual_w(l.html);
    if (l.want)
      EXPECT_EQ(w.value_or("<absent>"), l.want) << l.html;
    else
      EXPECT_FALSE(w.has_value()) << l.html;
  }

  // The last two arguments are the number of attachments and the number of documents in this one.
  // With at most one document the attachment's name is enough; with several documents in a single
  // attachment the document's name is; with several of both, the two are joined by a dash.
  EXPECT_EQ(historico::flattened_attachment_name("Anexo", "Doc", 3, 1), "Anexo");
  EXPECT_EQ(historico::flattened_attachment_name("Anexo", "Doc", 3, 0), "Anexo");
  EXPECT_EQ(historico::flattened_attachment_name("Anexo", "Doc", 1, 2), "Doc");
  EXPECT_EQ(historico::flattened_attachment_name("Anexo", "Doc", 2, 2), "Anexo \xE2\x80\x94 Doc");
}

// ---- downloads ----

/// "name#ordinal" per saved document.
std::vector<std::string> saved(const std::vector<historico::DownloadedAttachment>& list) {
  // The ordinal is part of the text, so a comparison also catches gaps or restarts in the
  // numbering.
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.name + "#" + std::to_string(a.ordinal));
  return out;
}

// An attachment with one document that has neither value nor text, so the pop-up shows no
// documents list. An empty w gives a page without a link.
FakeAttachment single(const std::string& value, const std::string& text, const std::string& w) {
  return FakeAttachment{value, text, {FakeDocument{"", "", w}}};
}

TEST(ActDocuments, ASinglePageDocumentIsSavedOwnerOnlyUnderAUniqueName) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  TempFolder tmp;
  // The folder does not exist yet; the first download has to create it.
  const fs::path folder = tmp.path() / "zavuzu";
  FakePopup popup;
  popup.attachments_list = false;
  popup.attachments = {single("", "", "DOC-1")};
  portal.set_popup("W1", popup);

  auto first = historico::download_attachments(client, "W1", "123", folder);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Without any list there is no text to name the document after, so the fixed name "Documento" is
  // used.
  ASSERT_EQ(saved(*first), (std::vector<std::string>{"Documento#0"}));
  const fs::path path = (*first)[0].path;
  EXPECT_EQ(path.parent_path(), folder);
  // The file name is made of the act reference, the ordinal and six characters that vary; these
  // keep a repeated download of the same act from colliding with the first.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("zavuzu-123-0-[A-Za-z0-9]{6}\\.pdf")))
      << path.filename();
  EXPECT_EQ(read_file(path), FakePortal::pdf_for("DOC-1"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Read and write for the owner and nothing for group or others, whatever the usual mode of new
  // files is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(requests_to(portal, "ActoProcessual.aspx").front().path,
            "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=DOC-1");
  // The path is put into the expected JSON as it is, which works because it has no character that
  // JSON would escape.
  EXPECT_EQ((*first)[0].to_json().dump(),
            R"({"name":"Documento","path":")" + path.string() + R"(","ordinal":0})");

  // The same act again: a second file, nothing overwritten.
  auto second = historico::download_attachments(client, "W1", "123", folder);
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*second)[0].path, path);
  EXPECT_EQ(tmp.files().size(), 2u);
}

TEST(ActDocuments, ThreeAttachmentsTheFirstShownWithoutAPostback) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  TempFolder tmp;
  FakePopup popup;
  // "Sem valor" has no option value, so it is passed over and uses up no ordinal: "Procuração" is
  // the third entry but gets 1.
  popup.attachments = {single("A1", "Requerimento", "D1"), single("", "Sem valor", "DX"), single("A2", "Procuração", "D2"),
                       single("A3", "Comprovativo", "D3")};
  portal.set_popup("W", popup);
  auto r = historico::download_attachments(client, "W", "77", tmp.path() / "zavuzu");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(saved(*r), (std::vector<std::string>{"Requerimento#0", "Procuração#1", "Comprovativo#2"}));

  std::vector<PortalRequest> posts;
  for (auto& q : requests_to(portal, "DocHistoricoPopup.aspx"))
    if (q.method == "POST") posts.push_back(q);
  // Three usable attachments need two postbacks, as the GET already shows A1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=W");
  // __EVENTTARGET names the list that changed, and lstAnexos carries the new choice while the
  // other hidden fields come from the page shown. The documents field is sent empty even though
  // this page has no documents list.
  const FormPairs want = {{"__EVENTTARGET", "lstAnexos"},
                          {"__EVENTARGUMENT", ""},
                          {"__LASTFOCUS", ""},
                          {"__VIEWSTATE", "VS-0-0"},
                          {"__VIEWSTATEGENERATOR", "POPGEN"},
                          {"__EVENTVALIDATION", "EV-0"},
                          {"lstAnexos", "A2"},
                          {"ucActoView$ucDocumentosAto$ddlDocumentos", ""}};
  EXPECT_EQ(posts[0].form, want);
  // Index 3 is __VIEWSTATE. The portal numbers it by position in its list, and A2 is at position 2
  // because the entry without a value counts there.
  EXPECT_EQ(posts[1].form[3].second, "VS-2-0");  // built from the page the first postback answered
  for (const auto& f : tmp.files()) EXPECT_EQ(f.filename().string().rfind("zavuzu-77-", 0), 0u);
}

TEST(ActDocuments, ASelectedAttachmentAfterAPostbackIsChosenAgain) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  TempFolder tmp;
  FakePopup popup;
  popup.attachments = {single("A1", "Um", "D1"), single("A2", "Dois", "D2")};
  // The GET shows A2, yet attachments are saved in list order. A1 therefore needs a postback,
  // after which the page no longer shows A2 and a second one is needed to return to it.
  popup.selected = 1;
  portal.set_popup("W", popup);
  auto r = historico::download_attachments(client, "W", "5", tmp.path() / "zavuzu");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(saved(*r), (std::vector<std::string>{"Um#0", "Dois#1"}));
  std::vector<std::string> chosen;
  for (auto& q : requests_to(portal, "DocHistoricoPopup.aspx"))
    if (q.method == "POST") chosen.push_back(q.param("lstAnexos"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"A1", "A2"}));
}

TEST(ActDocuments, DocumentListsNameTheirDocuments) {
  {
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    FakePopup popup;
    // With a single attachment, its own text "Sentença" adds nothing, so each file is named after
    // its document alone.
    popup.attachments = {FakeAttachment{"A1", "Sentença", {{"d1", "Sentença", "S1"}, {"d2", "Anexo  I", "S2"}}}};
    portal.set_popup("W", popup);
    auto r = historico::download_attachments(client, "W", "9", tmp.path() / "zavuzu");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(saved(*r), (std::vector<std::string>{"Sentença#0", "Anexo I#1"}));
    std::vector<PortalRequest> posts;
    for (auto& q : requests_to(portal, "DocHistoricoPopup.aspx"))
      if (q.method == "POST") posts.push_back(q);
    ASSERT_EQ(posts.size(), 1u);  // d1 is shown first; d2 is chosen
    // Choosing a document posts the documents list as the event target and repeats the current
    // attachment, A1, so that both selections arrive together.
    const FormPairs want = {{"__EVENTTARGET", "ucActoView$ucDocumentosAto$ddlDocumentos"},
                            {"__EVENTARGUMENT", ""},
                            {"__LASTFOCUS", ""},
                            {"__VIEWSTATE", "VS-0-0"},
                            {"__VIEWSTATEGENERATOR", "POPGEN"},
                            {"__EVENTVALIDATION", "EV-0"},
                            {"lstAnexos", "A1"},
                            {"ucActoView$ucDocumentosAto$ddlDocumentos", "d2"}};
    EXPECT_EQ(posts[0].form, want);
  }
  {
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    FakePopup popup;
    // Both attachments have two usable documents, so names join both texts. Ordinals run on across
    // attachments, 0 and 1 for the first and 2 and 3 for the second, because they number the files
    // of the whole act.
    popup.attachments = {FakeAttachment{"A1", "Petição", {{"d1", "Texto", "P1"}, {"d2", "Doc 1", "P2"}}},
                         FakeAttachment{"A2", "Contestação", {{"e1", "Texto", "C1"}, {"", "sem valor", "CX"}, {"e2", "Doc 2", "C2"}}}};
    portal.set_popup("W", popup);
    auto r = historico::download_attachments(client, "W", "9", tmp.path() / "zavuzu");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(saved(*r), (std::vector<std::string>{"Petição \xE2\x80\x94 Texto#0", "Petição \xE2\x80\x94 Doc 1#1",
                                                   "Contestação \xE2\x80\x94 Texto#2", "Contestação \xE2\x80\x94 Doc 2#3"}));
    // The document without a value is not even requested, as opposed to being fetched and then
    // dropped.
    EXPECT_TRUE(requests_to(portal, "w=CX").empty());
  }
}

TEST(ActDocuments, DocumentsThatCannotBeHadAreSkippedAndNeverSavedAsPages) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  TempFolder tmp;
  FakePopup popup;
  popup.attachments_list = false;
  popup.attachments = {FakeAttachment{"", "",
                                      {{"1", "Erro", "ERR"},
                                       {"2", "Vazio", "EMPTY"},
                                       {"3", "Bom", "GOOD"},
                                       {"4", "Inexistente", "GONE"},
                                       {"5", "Sessão", "LOGIN"},
                                       {"6", "Sem link", ""},
                                       {"7", "Redirigido", "MOVED"}}}};
  portal.set_popup("W", popup);
  portal.set_document("ERR", PortalReply{302, "", "/habilus/myhabilus/Erro.aspx"});
  portal.set_document("EMPTY", PortalReply{200, ""});
  // The body starts like a PDF, so only the status can reveal that it isn't the document.
  portal.set_document("GONE", PortalReply{404, "%PDF-1.4 not really"});
  // The login page arrives with status 200 and no redirect, so it has to be recognised by its
  // content; the message still speaks of a redirect.
  portal.set_document("LOGIN", PortalReply{200, test_support::portal_fixture("login.html")});
  // The relative target is resolved against the folder of ActoProcessual.aspx, and the document
  // found there is accepted, since a redirect is no failure in itself.
  portal.set_document("MOVED", PortalReply{302, "", "ActoProcessual.aspx?w=REAL"});
  auto r = historico::download_attachments(client, "W", "42", tmp.path() / "zavuzu");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Ordinals count saved files, not entries of the list: "Bom" is third but gets 0, and the four
  // entries skipped between it and "Redirigido" leave no gap.
  EXPECT_EQ(saved(*r), (std::vector<std::string>{"Bom#0", "Redirigido#1"}));
  EXPECT_EQ(read_file((*r)[1].path), FakePortal::pdf_for("REAL"));
  EXPECT_EQ(tmp.files().size(), 2u);

  // The reasons, as the single download gives them.
  const fs::path folder = tmp.path() / "zavuzu";
  struct Case {
    const char* w;
    const char* message;
  } cases[] = {{"ERR", "ActoProcessual redirected to Erro.aspx"},
               {"EMPTY", "ActoProcessual returned HTTP 200 (0 bytes)"},
               {"GONE", "ActoProcessual returned HTTP 404 (19 bytes)"},
               {"LOGIN", "ActoProcessual redirected to login"}};
  for (const auto& c : cases) {
    // Called directly, the download returns the reason as an error; download_attachments turns the
    // same failures into skipped documents.
    auto one = historico::download_acto_pdf(client, c.w, "42", 0, folder);
    ASSERT_FALSE(one.ok()) << c.w;
    EXPECT_EQ(one.error().code, ZavuzuErrorCode::unexpected_response);
    EXPECT_EQ(one.error().message, c.message);
  }
  // Still the two files from before: a refused document leaves no empty or partial file behind.
  EXPECT_EQ(tmp.files().size(), 2u);
}

TEST(ActDocuments, PopupAnswersThatEndTheActEarly) {
  {
    // The error page, whatever its status, means nothing to download.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    portal.page("GET", "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
                [](const PortalRequest&) { return PortalReply{500, test_support::portal_fixture("erro.html")}; });
    auto r = historico::download_attachments(client, "W", "1", tmp.path() / "zavuzu");
    // The error page is recognised before the status is judged, so a 500 carrying it is an empty
    // success. The next case is a 404 without that page, and it is an error.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  {
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    auto r = historico::download_attachments(client, "nenhum", "1", tmp.path() / "zavuzu");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "DocHistoricoPopup returned HTTP 404 at " + portal.base() +
                                     "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=nenhum");
  }
  {
    // A pop-up without lists and without a link saves nothing.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    FakePopup popup;
    popup.attachments_list = false;
    popup.attachments = {single("", "", "")};
    portal.set_popup("W", popup);
    auto r = historico::download_attachments(client, "W", "1", tmp.path() / "zavuzu");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  {
    // An attachment postback answering the error page keeps what was saved; a document postback
    // answering it skips the rest of that attachment only.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    FakePopup popup;
    // x is on the first page and is saved. The postback for d2 gets the error page, so d3 is not
    // tried and the walk goes on to A2. A3 then answers the error page, which ends the act, so
    // "Quatro" is missing although nothing is wrong with it.
    popup.attachments = {FakeAttachment{"A1", "Um", {{"d1", "x", "X1"}, {"d2", "y", "X2"}, {"d3", "z", "X3"}}},
                         single("A2", "Dois", "Y1"), single("A3", "Três", "Z1"), single("A4", "Quatro", "Q1")};
    popup.error_on_document = "d2";
    popup.error_on_attachment = "A3";
    portal.set_popup("W", popup);
    auto r = historico::download_attachments(client, "W", "1", tmp.path() / "zavuzu");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(saved(*r), (std::vector<std::string>{"Um \xE2\x80\x94 x#0", "Dois#1"}));
  }
  {
    // A postback that fails at the third attachment fails the act; the first two files stay.
    FakePortal portal;
    ZavuzuClient client = make_client(portal.base());
    TempFolder tmp;
    FakePopup popup;
    popup.attachments = {single("A1", "Um", "D1"), single("A2", "Dois", "D2"), single("A3", "Três", "D3")};
    // The first document comes with the GET, the one postback that is answered brings the second,
    // and the postback for A3 meets a dropped connection.
    popup.fail_after_posts = 1;
    portal.set_popup("W", popup);
    auto r = historico::download_attachments(client, "W", "1", tmp.path() / "zavuzu");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ZavuzuErrorCode::network);
    // The result is an error and lists no paths, so the two files on disk can only be found by
    // looking in the folder.
    EXPECT_EQ(tmp.files().size(), 2u);
  }
}

TEST(ActDocuments, StoringFailures) {
  TempFolder tmp;
  // A regular file where a parent folder is needed makes creating the directory fail for every
  // user, root included.
  std::ofstream(tmp.path() / "blocker") << "x";
  auto no_dir = historico::persist_bytes("%PDF", "1", 0, tmp.path() / "blocker" / "zavuzu");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message.rfind("failed to create attachments dir: ", 0), 0u) << no_dir.error().message;

  // The reference becomes part of the file name, so one with path separators could place the file
  // outside the folder; it is refused before any file is created.
  auto escape = historico::persist_bytes("%PDF", "../../x", 0, tmp.path() / "zavuzu");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().message, "failed to create temp file: invalid act reference");
  // The folder itself must exist by now, as is_empty throws on a missing path: it is created
  // before the reference is checked. The step below relies on it too.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "zavuzu"));

  // Creating a file needs write permission on its folder, so without it the folder check passes
  // and the temporary file fails.
  fs::permissions(tmp.path() / "zavuzu", fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() != 0) {  // root writes anywhere
    auto read_only = historico::persist_bytes("%PDF", "1", 0, tmp.path() / "zavuzu");
    ASSERT_FALSE(read_only.ok());
    EXPECT_EQ(read_only.error().message.rfind("failed to create temp file: ", 0), 0u);
  }
  // Write permission is given back because deleting entries from the folder would need it when
  // TempFolder cleans up.
  fs::permissions(tmp.path() / "zavuzu", fs::perms::owner_all);
}

}  // namespace
