#include "tests/zavuzu/fake_portal.h"

#include <chrono>

#include "base/hex.h"
#include "tests/support/fixture_file.h"

namespace test_support {

namespace {

// Finds a cookie by its exact name in a Cookie header; the first match wins. From "a=1; b=2" the
// name b gives "2", and a missing name gives an empty string, the same as an empty cookie.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ';')) ++i;
    std::size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(i, end - i);
    // Splits at the first equals sign, so a value may hold more of them.
    std::size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    i = end;
  }
  return {};
}

}  // namespace

// A missing fixture gives an empty page here; fixture_or_404 makes it a 404 instead.
std::string portal_fixture(const std::string& name) { return read_fixture("zavuzu/" + name).value_or(""); }

// Keeps order and repeated names. An empty body gives no pairs, while "a=1&" gives (a, 1) and a
// pair of empty strings. Pieces are decoded after splitting, so an escaped & or = inside a value
// does not cut it.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string item = body.substr(i, amp - i);
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
      out.emplace_back(base::percent_decode(item, true), "");
    else
      out.emplace_back(base::percent_decode(item.substr(0, eq), true), base::percent_decode(item.substr(eq + 1), true));
    i = amp + 1;
    if (amp == body.size()) break;
  }
  return out;
}

FakePortal::FakePortal() {
  const std::string login_path = "/habilus/myhabilus/login.aspx";
  // Every request is logged before it is answered, so a client that has its answer sees it logged.
  auto logged = [this](httplib::Server::Handler fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      log(req);
      fn(req, res);
    };
  };

  http_.server().Get(login_path, logged([this](const httplib::Request&, httplib::Response& res) {
    if (int delay = login_delay_ms.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    res.status = login_status.load();
    res.set_content(portal_fixture(captcha_first ? "login_captcha.html" : "login.html"), "text/html; charset=utf-8");
  }));

  http_.server().Post(login_path, logged([this](const httplib::Request& req, httplib::Response& res) {
    if (captcha_after_post) {
      res.set_content(portal_fixture("login_captcha.html"), "text/html; charset=utf-8");
      return;
    }
    std::string user, pass;
    for (const auto& [k, v] : decode_form(req.body)) {
      if (k == "txtUserName") user = v;
      if (k == "txtUserPass") pass = v;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (user == username_ && pass == password_) {
      // ASP.NET's forms login: the answer to the POST is a redirect that sets the cookie.
      res.status = 302;
      res.set_header("Location", "/habilus/");
      if (issue_cookie) {
        token_ = "T" + std::to_string(++generation_);
        std::string cookie = std::string(kAuthCookie) + "=" + token_ + "; path=/; HttpOnly";
        if (auth_max_age > 0) cookie += "; Max-Age=" + std::to_string(auth_max_age.load());
        res.set_header("Set-Cookie", cookie);
      }
      res.set_header("Set-Cookie", "ASP.NET_SessionId=s" + std::to_string(generation_) + "; path=/; HttpOnly");
      return;
    }
    std::string page = portal_fixture(error_span ? "login_error.html" : "login.html");
    if (!refused_has_viewstate) {
      const std::size_t at = page.find("name=\"__VIEWSTATE\"");
      if (at != std::string::npos) page.replace(at, 18, "name=\"__GONE\"");
    }
    res.set_content(page, "text/html; charset=utf-8");
  }));

  http_.server().Get("/habilus/", logged([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/habilus/myhabilus/Entrada.aspx");
  }));

  http_.server().Get("/habilus/myhabilus/Entrada.aspx", logged([this](const httplib::Request& req, httplib::Response& res) {
    if (!session_live(req)) {
      res.status = 302;
      res.set_header("Location", "/habilus/myhabilus/LOGIN.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx");
      return;
    }
    res.status = entrada_status.load();
    res.set_content(portal_fixture("entrada.html"), "text/html; charset=utf-8");
  }));
  // The login page under the capitalised name the entry page redirects to.
  http_.server().Get("/habilus/myhabilus/LOGIN.aspx", logged([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Sessão expirada</body></html>", "text/html; charset=utf-8");
  }));

  http_.server().Get(R"(/habilus/redirect/(\d+))", logged([](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("<html><body>fim</body></html>", "text/html");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/habilus/redirect/" + std::to_string(n - 1));
  }));
  http_.server().Get("/habilus/error500", logged([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(portal_fixture("erro.html"), "text/html; charset=utf-8");
  }));
  http_.server().Get("/habilus/latin1", logged([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<html><body>Informa\xE7\xE3o</body></html>"), "text/html; charset=iso-8859-1");
  }));
  http_.server().Get("/habilus/set-cookies", logged([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", std::string(kAuthCookie) + "=narrow; path=/habilus/deep");
    res.set_header("Set-Cookie", std::string(kAuthCookie) + "=foreign; domain=other.example; path=/");
    res.set_header("Set-Cookie", std::string(kAuthCookie) + "=old; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT");
    res.set_content("ok", "text/plain");
  }));
  http_.server().Get("/habilus/stall", logged([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("<html>", 6);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      sink.done();
      return true;
    });
  }));

  // Scripted pages (the case pages by default); every other path answers 404.
  auto scripted = [this](const httplib::Request& req, httplib::Response& res) {
    log(req);
    PageHandler handler;
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = pages_.find(req.method + " " + req.path);
      if (it != pages_.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("<html><body>not found</body></html>", "text/html");
      return;
    }
    PortalReply reply = handler(to_request(req));
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, reply.content_type);
  };
  install_case_pages();
  http_.server().Get(R"(/.*)", scripted);
  http_.server().Post(R"(/.*)", scripted);

  // Clients keep their connections for a whole conversation.
  http_.server().set_keep_alive_max_count(100000);
  http_.server().set_keep_alive_timeout(120);
  http_.start();
}

// The handlers use the log and the knobs: stop serving before any of them goes.
FakePortal::~FakePortal() { http_.stop(); }

std::string FakePortal::base() const { return http_.base(); }
int FakePortal::connections() const { return http_.accepted(); }
int FakePortal::open_connections() const { return http_.open(); }
void FakePortal::set_connection_delay(std::chrono::milliseconds delay) { http_.set_connection_delay(delay); }

// Returns a copy, so a test can walk through it while the server goes on logging.
std::vector<PortalRequest> FakePortal::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

void FakePortal::clear_log() {
  std::lock_guard<std::mutex> g(mutex_);
  log_.clear();
}

// Changes which login is accepted from now on; a session already open keeps its token.
void FakePortal::accept(std::string username, std::string password) {
  std::lock_guard<std::mutex> g(mutex_);
  username_ = std::move(username);
  password_ = std::move(password);
}

void FakePortal::expire_sessions() {
  std::lock_guard<std::mutex> g(mutex_);
  token_.clear();
}

bool FakePortal::session_live(const httplib::Request& req) {
  std::lock_guard<std::mutex> g(mutex_);
  const std::string v = cookie_value(req.get_header_value("Cookie"), kAuthCookie);
  // The check for an empty token matters after expire_sessions(): a request without the cookie
  // gives an empty value, which would otherwise equal the cleared token.
  return !token_.empty() && v == token_;
}

PortalRequest FakePortal::to_request(const httplib::Request& req) const {
  PortalRequest r;
  r.method = req.method;
  // Takes the full target, so `path` in the log includes the query string; the query is also
  // decoded on its own below.
  r.path = req.target;
  r.cookie = req.get_header_value("Cookie");
  r.body = req.body;
  if (req.method == "POST") r.form = decode_form(req.body);
  if (std::size_t q = req.target.find('?'); q != std::string::npos) r.query = decode_form(req.target.substr(q + 1));
  return r;
}

void FakePortal::log(const httplib::Request& req) {
  if (int delay = answer_delay_ms.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  PortalRequest r = to_request(req);
  std::lock_guard<std::mutex> g(mutex_);
  log_.push_back(std::move(r));
}

// The query is searched before the form, so it wins when both have the name. An absent name gives
// an empty string.
std::string PortalRequest::param(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return {};
}

// A second call with the same method and path replaces the first, and it may be made while the
// server runs. Give the path without a query, or the lookup will not find it.
void FakePortal::page(const std::string& method, const std::string& path, PageHandler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  pages_[method + " " + path] = std::move(handler);
}

void FakePortal::serve(const std::string& method, const std::string& path, const std::string& fixture, int status) {
  // Keeps the fixture's name, not its text: the file is read again for each request.
  page(method, path, [fixture, status](const PortalRequest&) {
    PortalReply r;
    r.status = status;
    r.body = portal_fixture(fixture);
    return r;
  });
}

void FakePortal::set_popup(const std::string& w, FakePopup popup) {
  std::lock_guard<std::mutex> g(mutex_);
  popups_[w] = std::move(popup);
  // Starts the count anew, so fail_after_posts is measured from this call.
  popup_posts_[w] = 0;
}

void FakePortal::set_document(const std::string& w, PortalReply reply) {
  std::lock_guard<std::mutex> g(mutex_);
  documents_[w] = std::move(reply);
}

// Puts w in the text so that two documents can be told apart. The high bytes on the second line
// are not valid UTF-8, so a reader that treats the file as text would damage it.
std::string FakePortal::pdf_for(const std::string& w) {
  return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog >> endobj\n% act document " + w +
         "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

namespace {

/// A fixture page, or a 404 answer when the fixture does not exist.
PortalReply fixture_or_404(const std::string& name) {
  PortalReply r;
  if (auto body = read_fixture("zavuzu/" + name)) {
    r.body = std::move(*body);
  } else {
    r.status = 404;
    r.body = "<html><body>not found</body></html>";
  }
  return r;
}

// Goes through the input once, so the & of an inserted entity is not escaped again: a&b gives
// a&amp;b. The attributes built below use double quotes, so single quotes can stay.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

// Goes through serve() and page() like a test would, so a test can replace any of these by using
// the same method and path.
void FakePortal::install_case_pages() {
  const std::string my = "/habilus/myhabilus/";
  serve("GET", my + "myhabilus.aspx", "processos.html");
  serve("POST", my + "myhabilus.aspx", "processos_search.html");
  // The tree service answers tree/{type}-{id}.html: the sections of a court, the processes of a section.
  page("POST", "/habilus/Ajax/TreeElements.ashx", [](const PortalRequest& req) {
    const std::string type = req.param("type");
    const std::string id = type == "court" ? req.param("court") : req.param("section");
    PortalReply r = fixture_or_404("tree/" + type + "-" + id + ".html");
    // An unknown court or section is answered with status 200 and an empty body, not with a 404.
    if (r.status == 404) {
      r.status = 200;
      r.body.clear();
    }
    return r;
  });
  serve("GET", my + "dp.aspx", "case_header.html");
  serve("GET", my + "i.aspx", "intervenientes.html");
  page("GET", my + "id.aspx", [](const PortalRequest& req) { return fixture_or_404("party_" + req.param("ID") + ".html"); });
  serve("GET", my + "h.aspx", "historico_1.html");
  // Page n carries pindex n-1; its next-page postback answers page n+1.
  page("POST", my + "h.aspx", [](const PortalRequest& req) {
    // A pindex that is missing or not a number makes stoi throw and leaves 0, which answers
    // historico_2.html; "1" answers historico_3.html. Past the last fixture the answer is a 404.
    int index = 0;
    try {
      index = std::stoi(req.param("pindex"));
    } catch (...) {
    }
    return fixture_or_404("historico_" + std::to_string(index + 2) + ".html");
  });
  serve("GET", my + "Erro.aspx", "erro.html");
  serve("GET", my + "NotificacoesCitacoes/NotCitIndex.aspx", "notifications.html");
  const std::string popup = my + "ProcessosMandatario/DocHistoricoPopup.aspx";
  page("GET", popup, [this](const PortalRequest& req) { return popup_answer(req); });
  page("POST", popup, [this](const PortalRequest& req) { return popup_answer(req); });
  page("GET", my + "ProcessosMandatario/ActoProcessual.aspx", [this](const PortalRequest& req) {
    const std::string w = req.param("w");
    {
      std::lock_guard<std::mutex> g(mutex_);
      // A reply given through set_document comes first; otherwise a PDF is made up for w.
      if (auto it = documents_.find(w); it != documents_.end()) return it->second;
    }
    PortalReply r;
    r.body = pdf_for(w);
    r.content_type = "application/pdf";
    return r;
  });
}

// Draws the popup with attachment a and its document d showing. Both numbers go into __VIEWSTATE,
// as in VS-1-0, so a logged postback tells which page it was sent from. It takes no lock, because
// popup_answer calls it with mutex_ held.
std::string FakePortal::render_popup(const FakePopup& popup, std::size_t a, std::size_t d) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Documentos</title></head><body>"
                     "<form method=\"post\" id=\"form1\">"
                     "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VS-" + std::to_string(a) + "-" +
                     std::to_string(d) + "\" />"
                     "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"POPGEN\" />"
                     "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"EV-" + std::to_string(a) + "\" />";
  if (popup.attachments_list) {
    html += "<select name=\"lstAnexos\" id=\"lstAnexos\" onchange=\"__doPostBack('lstAnexos','')\">";
    for (std::size_t i = 0; i < popup.attachments.size(); ++i) {
      const auto& att = popup.attachments[i];
      html += "<option";
      // With mark_selected off no option is marked, so the page does not say which one it shows.
      if (popup.mark_selected && i == a) html += " selected=\"selected\"";
      if (!att.value.empty()) html += " value=\"" + escape(att.value) + "\"";
      html += ">" + escape(att.text) + "</option>";
    }
    html += "</select>";
  }
  // The index can lie outside the list, for instance when there are no attachments; the page then
  // has neither a document list nor a link.
  if (a < popup.attachments.size()) {
    const auto& att = popup.attachments[a];
    // A single document gets no list unless documents_list asks for one; its link below is shown
    // either way.
    if (att.documents.size() > 1 || att.documents_list) {
      html += "<select name=\"ucActoView$ucDocumentosAto$ddlDocumentos\" id=\"ucActoView_ucDocumentosAto_ddlDocumentos\">";
      for (std::size_t i = 0; i < att.documents.size(); ++i) {
        const auto& doc = att.documents[i];
        html += "<option";
        if (popup.mark_selected && i == d) html += " selected=\"selected\"";
        if (!doc.value.empty()) html += " value=\"" + escape(doc.value) + "\"";
        // The line breaks and spaces around the text are part of the option, so a reader has to
        // trim it.
        html += ">\n  " + escape(doc.text) + "\n</option>";
      }
      html += "</select>";
    }
    if (d < att.documents.size() && !att.documents[d].w.empty())
      html += "<a href=\"ActoProcessual.aspx?w=" + escape(att.documents[d].w) + "&amp;v=1\" target=\"_blank\">Ver documento</a>";
  }
  return html + "</form></body></html>";
}

PortalReply FakePortal::popup_answer(const PortalRequest& req) {
  const std::string w = req.param("w");
  // Held until the answer is built, because `popup` refers into popups_ and set_popup could
  // overwrite it meanwhile.
  std::lock_guard<std::mutex> g(mutex_);
  auto it = popups_.find(w);
  if (it == popups_.end()) return fixture_or_404("popup_" + w + ".html");
  const FakePopup& popup = it->second;
  std::size_t a = popup.selected, d = 0;
  PortalReply r;
  if (req.method == "POST") {
    int& posts = popup_posts_[w];
    // With fail_after_posts at 2, two posts are answered and the third and later ones fail; a
    // negative number turns this off. Failed posts are not counted.
    if (popup.fail_after_posts >= 0 && posts >= popup.fail_after_posts) {
      // A redirect to a closed port: the client sees its connection fail.
      r.status = 302;
      r.location = "http://127.0.0.1:1/closed";
      return r;
    }
    ++posts;
    std::string target, att_value, doc_value;
    for (const auto& [k, v] : req.form) {
      if (k == "__EVENTTARGET") target = v;
      if (k == "lstAnexos") att_value = v;
      if (k == "ucActoView$ucDocumentosAto$ddlDocumentos") doc_value = v;
    }
    // Finds the attachment by its submitted value. With no match the popup's initial choice stays;
    // among equal values the last wins.
    if (popup.attachments_list) {
      for (std::size_t i = 0; i < popup.attachments.size(); ++i)
        if (popup.attachments[i].value == att_value) a = i;
    } else {
      a = 0;
    }
    // The control that sent the form decides which error applies. The tests for empty values keep
    // an unset error from matching a form that lacks the field.
    if ((target == "lstAnexos" && att_value == popup.error_on_attachment && !att_value.empty()) ||
        (target != "lstAnexos" && doc_value == popup.error_on_document && !doc_value.empty())) {
      r.body = portal_fixture("erro.html");
      return r;
    }
    // A change of attachment shows its first document: the document value sent along belongs to
    // the attachment shown before, so it is ignored.
    if (target != "lstAnexos" && a < popup.attachments.size()) {
      const auto& docs = popup.attachments[a].documents;
      for (std::size_t i = 0; i < docs.size(); ++i)
        if (docs[i].value == doc_value) d = i;
    }
  } else if (!popup.attachments_list) {
    // Without an attachment list a GET shows the first attachment whatever `selected` says, as a
    // POST does.
    a = 0;
  }
  r.body = render_popup(popup, a, d);
  return r;
}

}  // namespace test_support
