// The unread notifications grid.
#include "src/zavuzu/notifications.h"

#include <gtest/gtest.h>

#include "tests/zavuzu/fake_portal.h"

namespace notifications = zavuzu::notifications;

namespace {

TEST(UnreadNotifications, TheFixtureGrid) {
  auto rows = notifications::parse_notifications_grid(test_support::portal_fixture("notifications.html"));
  ASSERT_EQ(rows.size(), 2u);  // the third row's reference is only blanks
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"origem":"Tribunal","dataElaboracao":"12-03-2024  10:15","acto":"Notificação",)"
            R"("tribunal":"Tribunal Judicial da Comarca de Lisboa","unOrg":"Juízo Local Cível de Lisboa",)"
            R"("processo":"1234/20.0T8LSB - J2","especie":"Ação de Processo Comum","referencia":"1005"})");
  // A row without its companions keeps every member; an unOrg outside a direct cell gives no processo.
  EXPECT_EQ(rows[1].to_json().dump(),
            R"({"origem":"","dataElaboracao":"11-03-2024","acto":"","tribunal":"","unOrg":"Juízo de Comércio",)"
            R"("processo":"","especie":"","referencia":"2001"})");
}

TEST(UnreadNotifications, RowRules) {
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::string> want;  // "processo|referencia" per row
  } cases[] = {
      {"the first non-empty cell after unOrg, past comments and other elements",
       "<table><tr><td><span id=a_DescricaoUnidadeOrganica>J</span></td><!-- c --><td></td><th>x</th>"
       "<td> 12/24 </td><td>13/24</td><td><span id=a_IdDoc>7</span></td></tr></table>",
       {"12/24|7"}},
      {"no non-empty cell after unOrg",
       "<table><tr><td><span id=a_IdDoc>8</span></td><td><span id=a_DescricaoUnidadeOrganica>J</span></td></tr></table>",
       {"|8"}},
      {"reference over lines", "<span id='x_IdDoc'>\n   12\n   34 </span>", {"|12 34"}},
      {"empty reference", "<span id='x_IdDoc'></span><span id='y_IdDoc'>5</span>", {"|5"}},
      {"only spans count", "<div id='x_IdDoc'>5</div>", {}},
      {"a bare suffix has an empty prefix", "<span id='_IdDoc'>9</span>", {"|9"}},
      {"not a grid", "<html><body>login</body></html>", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : notifications::parse_notifications_grid(c.page)) got.push_back(r.processo + "|" + r.referencia);
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto twice = notifications::parse_notifications_grid(
      "<span id=a_NomeActo>primeiro</span><span id=a_NomeActo>segundo</span><span id=a_IdDoc>1</span>");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].acto, "primeiro");
  EXPECT_EQ(notifications::NotificationRow{}.to_json().dump(),
            R"({"origem":"","dataElaboracao":"","acto":"","tribunal":"","unOrg":"","processo":"","especie":"","referencia":""})");
}

TEST(UnreadNotifications, NestedAndRepeatedRows) {
  // Reference spans never closed: each row keeps its own reference, and an element of a row nested
  // in another row's element is left out of that element's text.
  auto nested = notifications::parse_notifications_grid(
      "<span id=a_NomeActo>Notificação <span id=a_IdDoc>1 <span id=b_NomeActo>Citação <span id=b_IdDoc>2 <span id=c_IdDoc>3");
  std::vector<std::string> got;
  for (const auto& r : nested) got.push_back(r.acto + "|" + r.referencia);
  EXPECT_EQ(got, (std::vector<std::string>{"Notificação|1", "Citação|2", "|3"}));

  // Rows whose unOrg cells sit side by side in one table row: each takes the first non-empty
  // cell after its own, also when an earlier row has already walked past it.
  auto side = notifications::parse_notifications_grid(
      "<table><tr><td><span id=a_DescricaoUnidadeOrganica>A</span></td><td><span id=b_DescricaoUnidadeOrganica>B</span>"
      "</td><td> </td><td>99/24</td><td><span id=a_IdDoc>1</span><span id=b_IdDoc>2</span></td></tr></table>");
  got.clear();
  for (const auto& r : side) got.push_back(r.processo + "|" + r.referencia);
  EXPECT_EQ(got, (std::vector<std::string>{"B|1", "99/24|2"}));

  // Many rows giving one id share that id's elements; their texts together stay within twice the
  // page's size, the rows kept whole and in order.
  std::string page = "<span id=p_lblOrigem>" + std::string(100 * 1024, 'o') + "</span>";
  for (int i = 0; i < 400; ++i) page += "<span id=p_IdDoc>" + std::to_string(i) + "</span>";
  auto repeated = notifications::parse_notifications_grid(page);
  ASSERT_FALSE(repeated.empty());
  EXPECT_LT(repeated.size(), 400u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    EXPECT_EQ(repeated[i].origem.size(), 100u * 1024);
    EXPECT_EQ(repeated[i].referencia, std::to_string(i));
    total += repeated[i].origem.size() + repeated[i].referencia.size();
  }
  EXPECT_LE(total, 2 * page.size() + 64 * 1024);
}

TEST(UnreadNotifications, TextByIdTakesIdsLiterally) {
  auto doc = platform::html::Document::parse("<p id='a.b:c'> x </p><p id='q\"'>y</p>");
  EXPECT_EQ(notifications::text_by_id(doc, "a.b:c").value_or("<absent>"), "x");
  // A quote in the id is part of the id, never part of a query.
  EXPECT_EQ(notifications::text_by_id(doc, "q\"").value_or("<absent>"), "y");
  EXPECT_FALSE(notifications::text_by_id(doc, "q\"], [id=\"a.b:c").has_value());
  EXPECT_FALSE(notifications::text_by_id(doc, "missing").has_value());
}

}  // namespace
