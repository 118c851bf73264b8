// Login through the portal's ASP.NET form and the check that a session is authenticated.
#include "platform/http/form.h"
#include "base/ascii.h"
#include "platform/http/status.h"
#include "base/utf8.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/html.h"
#include "src/zavuzu/secrets.h"

namespace zavuzu {

namespace {

constexpr const char* kCaptchaText = "ZAVUZU requires a CAPTCHA; automated login is not possible";
constexpr const char* kNotAuthenticated = "session is not authenticated (redirected to login)";

}  // namespace

// The store is read on each call, before the session is looked at, so missing credentials give
// not_configured even while a session is still open.
Result<void> ZavuzuClient::ensure_session() {
  auto stored = secrets::load();
  if (!stored) return stored.error();
  if (!*stored) return ZavuzuError::make(ZavuzuErrorCode::not_configured, "ZAVUZU credentials are not configured");
  return ensure_session_with(**stored);
}

// The flag and the cookie are tested first because they cost no request; only then is the portal
// asked whether the session still holds. The credentials matter only when login runs: a session
// that passes the check is kept without looking at them.
Result<void> ZavuzuClient::ensure_session_with(const ZavuzuCredentials& credentials) {
  if (logged_in_ && has_auth_cookie()) {
    if (verify_entrada()) return {};
    reset();  // whatever failed, a fresh login decides
  }
  return login(credentials);
}

// Fetches the login page before posting, because the hidden fields of the form must be ones the
// portal issued. It begins with reset because the cookie test at the end is meant to judge this
// attempt, not an earlier session.
Result<void> ZavuzuClient::login(const ZavuzuCredentials& credentials) {
  reset();
  const std::string login_url = base_ + kLoginPath;

  platform::http::Request get;
  get.url = login_url;
  auto page = send(std::move(get));
  if (!page) return page.error();
  if (!platform::http::is_success(page->status))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "login page returned HTTP " + platform::http::status_text(page->status));
  auto login_page = client::read_page(std::move(*page));
  if (!login_page) return login_page.error();
  auto form = html::parse_login_form(login_page->body);
  if (!form) return form.error();
  // Checked before the POST, so the user name and password are not sent to a form that cannot be
  // completed.
  if (form->captcha) return ZavuzuError::make(ZavuzuErrorCode::captcha_required, kCaptchaText);

  const FormPairs pairs = {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", form->viewstate},
      {"__VIEWSTATEGENERATOR", form->viewstate_generator},
      {"__EVENTVALIDATION", form->event_validation},
      {"txtUserName", credentials.username},
      {"txtUserPass", credentials.password},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
  platform::http::Request post;
  post.method = "POST";
  post.url = login_url;
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The values need escaping: a view state is Base64 text, and a raw "+" in it would be read as a
  // space by the server.
  post.body = platform::http::form_urlencode(pairs);
  auto sent = send(std::move(post));
  if (!sent) return sent.error();
  auto answer = client::read_page(std::move(*sent));
  if (!answer) return answer.error();
  const std::string& body = answer->body;

  // The page is judged before the cookie, so getting the login form again means failure even if a
  // cookie is present. The form is parsed once more because a CAPTCHA may appear only after the
  // attempt, and that is reported apart from a wrong password.
  if (html::looks_like_login_page(body)) {
    auto again = html::parse_login_form(body);
    if (again && again->captcha) return ZavuzuError::make(ZavuzuErrorCode::captcha_required, kCaptchaText);
    return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials,
                             html::login_error_message(body).value_or("invalid username or password"));
  }
  // The flag is set only once the cookie is there; ensure_session_with wants both before it tries
  // to reuse the session.
  if (has_auth_cookie()) {
    logged_in_ = true;
    return {};
  }
  return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials,
                           "login did not issue auth cookie (HTTP " + platform::http::status_text(answer->status) +
                               ", url " + answer->url + ")");
}

// Only probes the session and never logs in. The login page is ruled out before the status is
// looked at, because a redirect to it can end in a 200, which would otherwise be reported as
// unexpected_response instead of a lost session.
Result<void> ZavuzuClient::verify_entrada() {
  platform::http::Request get;
  get.url = base_ + kEntradaPath;
  auto page = send(std::move(get));
  if (!page) return page.error();
  const std::string body = base::utf8_lossy(page->body);
  if (html::looks_like_login_page(body) || base::ascii_lowercase(page->url).find("login.aspx") != std::string::npos)
    return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials, kNotAuthenticated);
  if (platform::http::is_success(page->status) && html::looks_like_entrada_page(body, page->url)) return {};
  return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                           "Entrada.aspx check failed (HTTP " + platform::http::status_text(page->status) + ", url " +
                               page->url + ")");
}

// After a fresh login this is the first real proof of access, since login itself looks only at the
// answer and the cookie. When a session was reused, the same page is fetched a second time.
Result<void> ZavuzuClient::test_connection() {
  if (auto r = ensure_session(); !r) return r;
  return verify_entrada();
}

}  // namespace zavuzu
