// The portal page recognisers and form helpers, as tables of small pages.
#include "src/zavuzu/html.h"

#include <gtest/gtest.h>

#include "tests/zavuzu/fake_portal.h"

namespace html = zavuzu::html;
using platform::html::Document;

// Trimming strips Unicode blanks as well as ASCII ones: C2 A0 is the no-break space and E2 80 83
// the em space. Blanks between words survive a trim, while normalize_whitespace folds each run of
// them into one plain space and drops those at the ends.
TEST(PortalText, TrimAndNormalise) {
  EXPECT_EQ(html::trim("\xC2\xA0 \t a b\n\xE2\x80\x83"), "a b");
  EXPECT_EQ(html::trim(" \xC2\xA0 "), "");
  EXPECT_EQ(html::normalize_whitespace("  um \t\n  dois \n"), "um dois");
  // The literal is split because a hex escape takes as many hex digits as follow it, so the d of
  // "dois" would otherwise become part of the escape.
  EXPECT_EQ(html::normalize_whitespace("um\xC2\xA0" "dois"), "um dois");
  EXPECT_EQ(html::normalize_whitespace("   "), "");
  // The comment node adds nothing to the text, and the text of the nested bold element is joined
  // in document order before the ends are trimmed.
  Document doc = Document::parse("<p id=x> \xC2\xA0<b>Dra.</b> Ana<!-- n --> </p>");
  EXPECT_EQ(html::element_text(doc.select_first("#x")), "Dra. Ana");
}

TEST(PortalText, BytesThatAreNotUtf8AreNeverWhiteSpace) {
  // An overlong form of the space, and a lead byte before a space, are characters of their own: they
  // stay, and the space after the lead byte still counts.
  EXPECT_EQ(html::trim("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(html::trim("\xC2 a \xC2"), "\xC2 a \xC2");
  EXPECT_EQ(html::trim(" a \xE2\x80"), "a \xE2\x80");
  EXPECT_EQ(html::normalize_whitespace("um\xC2 \xC0\xA0" "dois"), "um\xC2 \xC0\xA0" "dois");
  // The two plain spaces, the em space and the last space form one run and become one space, while
  // the stray C2 and FF bytes stay where they were.
  EXPECT_EQ(html::normalize_whitespace("\xC2  \xE2\x80\x83 dois\xFF"), "\xC2 dois\xFF");
}

TEST(PortalText, PortugueseDates) {
  // The day comes first, one or two digits are padded to two, and both separators must be the same
  // character. The year needs four digits and nothing but blanks may surround the date. The parts
  // are reordered without a calendar check, so 31/13/2024 gives month 13.
  struct Case {
    const char* in;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"1/2/2024", "2024-02-01T00:00:00.000Z"},
      {"  05-11-2023 ", "2023-11-05T00:00:00.000Z"},
      {"31/13/2024", "2024-13-31T00:00:00.000Z"},
      {"2024-01-05", nullptr},
      {"01/02/24", nullptr},
      {"01/02/2024 10:00", nullptr},
      {"01/02-2024", nullptr},
      {"01.02.2024", nullptr},
      {"01/2024", nullptr},
      {"01/02/", nullptr},
      {"1/2/2024/", nullptr},
      {"a1/02/2024", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = html::pt_date_to_iso(c.in);
    // The "<absent>" fallback turns a missing result into a readable mismatch instead of reading
    // an empty optional.
    if (c.want)
      EXPECT_EQ(got.value_or("<absent>"), c.want) << c.in;
    else
      EXPECT_FALSE(got) << c.in << " gave " << *got;
  }
}

TEST(PortalRecognisers, LoginEntradaAndErrorPages) {
  // Both field names have to be present, in either letter case; one of them is not enough.
  EXPECT_TRUE(html::looks_like_login_page("<input name=TXTUSERNAME><input name=txtUserPass>"));
  EXPECT_FALSE(html::looks_like_login_page("<input name=txtUserName>"));
  EXPECT_TRUE(html::looks_like_entrada_page("<p>ok</p>", "https://p.example/habilus/myhabilus/Entrada.aspx"));
  // The address alone does not decide: an Entrada.aspx address whose body carries the two login
  // field names is still the login page. The names stand here as bare text, so no input element is
  // needed.
  EXPECT_FALSE(html::looks_like_entrada_page("txtUserName txtUserPass", "https://p.example/habilus/myhabilus/Entrada.aspx"));
  EXPECT_FALSE(html::looks_like_entrada_page("<p>ok</p>", "https://p.example/habilus/myhabilus/myhabilus.aspx"));
  // The address is enough for an error page, whatever the case of its file name and even with an
  // empty body. The cases after it use a neutral address, so there the body text decides.
  EXPECT_TRUE(html::looks_like_erro_page("", "https://p.example/habilus/ERRO.aspx?aspxerrorpath=/x"));
  EXPECT_TRUE(html::looks_like_erro_page("<h1>Não foi possível processar o pedido.</h1>", "https://p.example/x"));
  EXPECT_TRUE(html::looks_like_erro_page("ZAVUZU - Erro Inesperado", "https://p.example/x"));
  EXPECT_TRUE(html::looks_like_erro_page("Nao foi possivel processar o pedido", "https://p.example/x"));
  // Lower-casing touches A to Z only: accented capitals stay capitals and do not match.
  EXPECT_FALSE(html::looks_like_erro_page("NÃO FOI POSSÍVEL PROCESSAR O PEDIDO", "https://p.example/x"));
  EXPECT_FALSE(html::looks_like_erro_page("<p>fine</p>", "https://p.example/x"));
}

TEST(PortalForms, InputValues) {
  // An empty value attribute gives an empty string, a missing one gives no value, and of two
  // inputs with one name the first wins.
  Document doc = Document::parse(
      "<input name=a value=''><input name=b><input name=c value=1><input name=c value=2>"
      "<input name='q\"x' value=z>");
  EXPECT_EQ(html::input_value(doc, "a").value_or("<absent>"), "");
  EXPECT_FALSE(html::input_value(doc, "b"));
  EXPECT_EQ(html::input_value(doc, "c").value_or(""), "1");
  EXPECT_FALSE(html::input_value(doc, "missing"));
  EXPECT_FALSE(html::input_value(doc, "q\"x"));  // the name breaks the selector: absent
}

TEST(PortalForms, LoginFormCaptchaDetection) {
  // Each page starts with this field because parse_login_form fails without it, and the captcha
  // flag could then not be read.
  const std::string vs = "<input name=__VIEWSTATE value=v>";
  struct Case {
    std::string page;
    bool captcha;
  } cases[] = {
      {vs, false},
      {vs + "<input type=hidden name=hdnCaptchaKey value=1>", false},
      {vs + "<input name=CaptchaCode>", true},
      {vs + "<input type=Hidden id=myCaptcha>", true},
      {vs + "<input type=text id=thecaptcha>", true},
      {vs + "<img src='/CaptchaImage.axd'>", true},
      {vs + "<img id=captchaimg src=x.png>", true},
      {vs + "<script>var u = 'img/CAPTCHA.JPG';</script>", true},
      {vs + "<div>txtCaptcha</div>", true},
      {vs + "<textarea name=\"captchafield\"></textarea>", true},
      {vs + "<textarea name='captchafield'></textarea>", false},
  };
  // The two textarea pages differ only in the quotes around the name, and only the double-quoted
  // one sets the flag.
  for (const auto& c : cases) {
    auto form = html::parse_login_form(c.page);
    ASSERT_TRUE(form.ok()) << c.page;
    EXPECT_EQ(form->captcha, c.captcha) << c.page;
  }
  auto fixture = html::parse_login_form(test_support::portal_fixture("login.html"));
  ASSERT_TRUE(fixture.ok());
  EXPECT_FALSE(fixture->captcha);
  EXPECT_EQ(fixture->viewstate_generator, "C2EE9ABB");
  EXPECT_EQ(fixture->event_validation, "/wEdAAQx+y3z0Q==");
  EXPECT_TRUE(html::parse_login_form(test_support::portal_fixture("login_captcha.html"))->captcha);

  // An empty __VIEWSTATE counts as present, and the absent generator field is reported as an empty
  // string rather than as an error.
  auto empty = html::parse_login_form("<input name=__VIEWSTATE value=''>");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->viewstate, "");
  EXPECT_EQ(empty->viewstate_generator, "");
  // The name must match in full and the input must have a value attribute; an empty or cut-off
  // page ends in the same error.
  for (const char* bad : {"<input name=__VIEWSTATEX value=v>", "<input name=__VIEWSTATE>", "", "<html><body"}) {
    auto missing = html::parse_login_form(bad);
    ASSERT_FALSE(missing.ok()) << bad;
    EXPECT_EQ(missing.error().message, "login page missing __VIEWSTATE");
    EXPECT_EQ(missing.error().code, zavuzu::ZavuzuErrorCode::unexpected_response);
  }
  // Unlike parse_login_form, this reader accepts a page without __VIEWSTATE and leaves that field
  // empty.
  auto fields = html::parse_aspnet_fields("<input name=__EVENTVALIDATION value=ev>");
  EXPECT_EQ(fields.viewstate, "");
  EXPECT_EQ(fields.event_validation, "ev");
}

TEST(PortalForms, LoginErrorMessage) {
  // The id is matched in any letter case and on elements other than span, but the class is
  // case-sensitive: "box error" matches and "Error" does not. A candidate with blank text is
  // passed over for the next one, so three empty nested spans still lead to "depois".
  struct Case {
    const char* page;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"<span id=lblError> </span><div class='box error'> Palavra-passe errada </div>", "Palavra-passe errada"},
      {"<span id=lblerror>minúsculas</span>", "minúsculas"},
      {"<span class=form-error>classe</span>", "classe"},
      {"<p id=lblError>pela id</p>", "pela id"},
      {"<ul class=validation-summary-errors><li>resumo</li></ul>", "resumo"},
      {"<div class=Error>não conta</div>", nullptr},
      {"<span id=lblError></span>", nullptr},
      {"<span id=aError><span id=bError> <span id=cError></span></span></span><span id=dError>depois</span>", "depois"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = html::login_error_message(c.page);
    if (c.want)
      EXPECT_EQ(got.value_or("<absent>"), c.want) << c.page;
    else
      EXPECT_FALSE(got) << c.page;
  }
  EXPECT_EQ(html::login_error_message(test_support::portal_fixture("login_error.html")).value_or(""),
            "Utilizador ou palavra-passe inválidos.");
}
