#include "tests/zavuzu/fake_portal.h"

#include <chrono>

#include "tests/support/fixture_file.h"

namespace test_support {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ';')) ++i;
    std::size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(i, end - i);
    std::size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    i = end;
  }
  return {};
}

}  // namespace

std::string portal_fixture(const std::string& name) { return read_fixture("zavuzu/" + name).value_or(""); }

std::vector<std::pair<std::string, std::string>> decode_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string item = body.substr(i, amp - i);
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
      out.emplace_back(form_decode(item), "");
    else
      out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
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

  http_.start();
}

// The handlers use the log and the knobs: stop serving before any of them goes.
FakePortal::~FakePortal() { http_.stop(); }

std::string FakePortal::base() const { return http_.base(); }

std::vector<PortalRequest> FakePortal::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

void FakePortal::clear_log() {
  std::lock_guard<std::mutex> g(mutex_);
  log_.clear();
}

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
  return !token_.empty() && v == token_;
}

void FakePortal::log(const httplib::Request& req) {
  PortalRequest r;
  r.method = req.method;
  r.path = req.target;
  r.cookie = req.get_header_value("Cookie");
  r.body = req.body;
  if (req.method == "POST") r.form = decode_form(req.body);
  std::lock_guard<std::mutex> g(mutex_);
  log_.push_back(std::move(r));
}

}  // namespace test_support
