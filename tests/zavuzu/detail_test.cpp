// The case header reader: page tables, amounts, and the fetch against the fake portal.
#include "src/zavuzu/detail.h"

#include <gtest/gtest.h>

#include "tests/zavuzu/fake_portal.h"

namespace detail = zavuzu::detail;
using test_support::FakePortal;
using test_support::PortalReply;
using test_support::PortalRequest;
using zavuzu::ZavuzuClient;
using zavuzu::ZavuzuErrorCode;

namespace {

using test_support::make_client;

// Turns either result into text, so a table row can state a header or a refusal in the same
// column.
std::string reading(const detail::HeaderReading& r) {
  if (auto* refusal = std::get_if<detail::HeaderRefusal>(&r)) return "refused: " + refusal->reason;
  return std::get<detail::CaseHeader>(r).to_json().dump();
}

// The rows pin these rules: an error label of blanks and no-break spaces is no error, and runs of
// spaces in one are collapsed. A court or a process number is needed, though the number is not in
// the output. A date as 2024-02-14 is left out, and the first of two equal ids wins.
TEST(CaseHeader, PagesReadAsHeaderOrRefusal) {
  struct Case {
    const char* page;
    const char* want;
  } cases[] = {
      {"<span id=lblError> \xC2\xA0 </span><span id=lblTribunal>T</span>", R"({"court":"T"})"},
      {"<span id=lblError>Processo  inexistente</span><span id=lblTribunal>T</span>", "refused: Processo inexistente"},
      {"<span id=lblEsp>Ação</span>", "refused: case header missing tribunal and process number"},
      {"<span id=lblNProcesso>1/24.0T8LSB</span><span id=lblEsp>Ação</span>", R"({"species":"Ação"})"},
      {"<span id=lblTribunal>T</span><span id=lblDA>2024-02-14</span><span id=lblVal>1.234,56 €</span>",
       R"({"court":"T","actionValue":"1234.56"})"},
      {"<span id=lblTribunal>Primeiro</span><span id=lblTribunal>Segundo</span>", R"({"court":"Primeiro"})"},
      {"<html><body></body></html>", "refused: case header missing tribunal and process number"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading(detail::parse_case_header(c.page)), c.want) << c.page;
}

TEST(CaseHeader, AmountsAreReadAsPortugueseNumbers) {
  // With a comma present, dots are thousands marks: 1.234,56 gives 1234.56. Without one a single
  // dot is the decimal point, so 1.000 stays 1.000, and two dots or two commas give nothing. One
  // literal is split after \xA0 because a hex escape would swallow the digits that follow.
  struct Case {
    const char* in;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"1.234,56 €", "1234.56"}, {"€ 30 000,00", "30000.00"}, {"30\xC2\xA0" "000,00\xE2\x80\xAF€", "30000.00"},
      {"12,5", "12.5"},          {"1234.56", "1234.56"},      {"1.000", "1.000"},
      {"-3,5e2", "-3.5e2"},      {",5", ".5"},                {"1.234.567", nullptr},
      {"1,234,567", nullptr},    {"-", nullptr},              {"sem valor", nullptr},
      {"100,00 EUR", nullptr},   {"€", nullptr},              {"1e", nullptr},
      {".", nullptr},            {"inf", nullptr},
  };
  for (const auto& c : cases) {
    auto got = detail::normalize_amount(c.in);
    if (c.want)
      EXPECT_EQ(got.value_or("<absent>"), c.want) << c.in;
    else
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
  }
}

// A slash and a space in the ids are sent as %2F and %20, and the third id does not appear in the
// address. The date is given as midnight UTC.
TEST(CaseHeader, FetchReadsTheFixtureWithEncodedIds) {
  FakePortal portal;
  ZavuzuClient client = make_client(portal.base());
  auto r = detail::fetch_case_header(client, {"P/20", "S 2", "x"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(reading(*r),
            R"({"court":"Tribunal Judicial da Comarca de Lisboa","courtSection":"Juízo Local Cível de Lisboa - Juiz 2",)"
            R"("species":"Ação de Processo Comum","actionValue":"30000.00","filedAt":"2020-02-14T00:00:00.000Z"})");
  EXPECT_EQ(portal.requests().back().path, "/habilus/myhabilus/dp.aspx?ID=P%2F20&UNO=S%202");
}

// The 500 row carries a readable court and is still refused, so the status counts as well as the
// content. After a redirect the message names the final address, not the one asked for.
TEST(CaseHeader, FetchFailuresNameThePageStatusAndUrl) {
  const std::string dp = "/habilus/myhabilus/dp.aspx";
  struct Case {
    const char* name;
    PortalReply reply;
    std::string want;  // "{base}" stands for the fake's base
  } cases[] = {
      {"error page with 200", {200, test_support::portal_fixture("erro.html")},
       "dp.aspx redirected to error at {base}/habilus/myhabilus/dp.aspx?ID=P1&UNO=S1"},
      {"redirect to the error page", {302, "", "/habilus/myhabilus/Erro.aspx?aspxerrorpath=dp"},
       "dp.aspx redirected to error at {base}/habilus/myhabilus/Erro.aspx?aspxerrorpath=dp"},
      {"plain 500", {500, "<span id=lblTribunal>T</span>"},
       "dp.aspx returned HTTP 500 at {base}/habilus/myhabilus/dp.aspx?ID=P1&UNO=S1"},
      {"a page nested too deeply to read", {200, [] {
         // Built by a lambda called on the spot. The 600 div elements are not closed, so they nest
         // inside each other and pass the limit of 512.
         std::string page = "<html><body><span id=lblTribunal>T</span>";
         for (int i = 0; i < 600; ++i) page += "<div class=x>";
         return page;
       }()},
       "{base}/habilus/myhabilus/dp.aspx?ID=P1&UNO=S1: elements nested more than 512 deep"},
  };
  for (const auto& c : cases) {
    // A new portal for each row keeps one row's scripted page from reaching the next.
    FakePortal portal;
    // Takes the place of the case header page that the portal's constructor installed under the
    // same method and path.
    portal.page("GET", dp, [reply = c.reply](const PortalRequest&) { return reply; });
    ZavuzuClient client = make_client(portal.base());
    auto r = detail::fetch_case_header(client, {"P1", "S1", ""});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, ZavuzuErrorCode::unexpected_response);
    std::string want = c.want;
    // The 6 is the length of "{base}". Each row needs that marker exactly once: replace() throws
    // when find() comes back empty, and a second one would stay in the text.
    want.replace(want.find("{base}"), 6, portal.base());
    EXPECT_EQ(r.error().message, want) << c.name;
  }
}

}  // namespace
