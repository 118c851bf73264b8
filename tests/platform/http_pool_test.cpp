// Kept connections of the HTTP client against real loopback servers: one connection for a whole
// conversation, nothing of one request left on the handle for the next, the bounds of the pool,
// servers that close, reset or half-close kept connections, certificates that change between two
// connections, and clients used from several threads at once.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::CookieJar;
using platform::http::Request;
using namespace std::chrono_literals;

namespace {

ClientOptions keeping(std::shared_ptr<CookieJar> jar = nullptr) {
  ClientOptions o;
  o.user_agent = "test-agent/1.0";
  o.cookies = std::move(jar);
  o.keep_connections = true;
  return o;
}

/// Waits up to two seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

/// What the server saw of one request.
struct Seen {
  std::string method, path, body, cookie;
};

class KeptConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.set_keep_alive_max_count(1000);
    s.set_keep_alive_timeout(60);
    auto record = [this](const httplib::Request& r) {
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back(Seen{r.method, r.path, r.body, r.get_header_value("Cookie")});
    };
    s.Get(R"(/page/(\d+))", [=](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_content("page " + std::string(r.matches[1]), "text/plain");
    });
    s.Get("/set-cookie", [=](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_header("Set-Cookie", "who=first; Path=/");
      res.set_content("set", "text/plain");
    });
    s.Get("/redirect", [=](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.status = 302;
      res.set_header("Location", "/page/0");
    });
    // Answers once `together_` requests are waiting (or after 5 s), so that many connections are open at once.
    s.Get("/together", [this, record](const httplib::Request& r, httplib::Response& res) {
      record(r);
      std::unique_lock<std::mutex> g(m_);
      ++waiting_;
      arrived_.notify_all();
      arrived_.wait_for(g, 5s, [this] { return waiting_ >= together_; });
      res.set_content("together", "text/plain");
    });
    auto echo = [=](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_content(r.method + ":" + r.body, "text/plain");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/echo", echo);
    s.Options("/echo", echo);
    server_.start();
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  std::string url(const std::string& path) { return server_.base() + path; }

  std::mutex m_;
  std::vector<Seen> seen_;
  std::condition_variable arrived_;
  int waiting_ = 0;
  const int together_ = 8;
  test_support::LoopbackServer<> server_;
};

TEST_F(KeptConnectionsTest, OneConnectionCarriesAConversationAndClosesAtItsEnd) {
  {
    Client client(keeping(std::make_shared<CookieJar>()));
    for (int i = 0; i < 40; ++i) {
      auto r = i % 10 == 9 ? client.send(Request{.url = url("/redirect")})
                           : client.send(Request{.url = url("/page/" + std::to_string(i))});
      ASSERT_TRUE(r.ok()) << i << ": " << r.error();
      EXPECT_EQ(r->body, i % 10 == 9 ? "page 0" : "page " + std::to_string(i));
    }
    auto posted = client.send(Request{.method = "POST", .url = url("/echo"), .body = "a=1"});
    ASSERT_TRUE(posted.ok()) << posted.error();
    EXPECT_EQ(posted->body, "POST:a=1");
    EXPECT_EQ(server_.accepted(), 1);
    EXPECT_EQ(server_.open(), 1);

    // The end of a conversation closes what it kept; the next one starts on a new connection.
    client.close_connections();
    EXPECT_TRUE(eventually([&] { return server_.open() == 0; }));
    ASSERT_TRUE(client.send(Request{.url = url("/page/1")}).ok());
    EXPECT_EQ(server_.accepted(), 2);
  }
  EXPECT_TRUE(eventually([&] { return server_.open() == 0; })) << "the client's end closes its connections";

  // A client that keeps nothing connects for every request, as before.
  Client plain(ClientOptions{});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(plain.send(Request{.url = url("/page/1")}).ok());
  EXPECT_EQ(server_.accepted(), 5);
}

TEST_F(KeptConnectionsTest, NothingOfOneRequestStaysOnTheHandleForTheNext) {
  // Without a jar, a cookie lives for the redirects of one request only, also on a kept handle.
  Client client(keeping());
  ASSERT_TRUE(client.send(Request{.url = url("/set-cookie")}).ok());
  ASSERT_TRUE(client.send(Request{.url = url("/page/1")}).ok());
  EXPECT_EQ(seen().back().cookie, "");

  // Methods and bodies, one after another on the same connection.
  struct Case {
    const char* method;
    const char* body;
    const char* answer;
  } cases[] = {
      {"POST", "x=1", "POST:x=1"}, {"GET", "", "GET:"},      {"DELETE", "", "DELETE:"},
      {"PUT", "put body", "PUT:put body"}, {"HEAD", "", ""}, {"OPTIONS", "", "OPTIONS:"},
      {"POST", "", "POST:"},     {"GET", "", "GET:"},
  };
  for (const auto& c : cases) {
    auto r = client.send(Request{.method = c.method, .url = url("/echo"), .body = c.body});
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.method;
    EXPECT_EQ(r->body, c.answer) << c.method;
    EXPECT_EQ(seen().back().method, c.method);
  }

  // A streamed body goes on a connection of its own; the kept one serves the requests after it.
  const int before = server_.accepted();
  std::string data = "streamed";
  std::size_t at = 0;
  Request streamed{.method = "PUT", .url = url("/echo")};
  streamed.body_size = static_cast<std::int64_t>(data.size());
  streamed.body_reader = [&](char* buf, std::size_t n) {
    const std::size_t k = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return k;
  };
  auto s = client.send(streamed);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->body, "PUT:streamed");
  EXPECT_EQ(server_.accepted(), before + 1);
  ASSERT_TRUE(client.send(Request{.url = url("/page/2")}).ok());
  EXPECT_EQ(server_.accepted(), before + 1);
  EXPECT_EQ(server_.accepted(), 2);
}

TEST_F(KeptConnectionsTest, ThePoolKeepsFourPerHostAndNoneIdleBeyondTheLimit) {
  ClientOptions o = keeping();
  o.max_idle = 1s;
  Client client(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (client.send(Request{.url = url("/together")}).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server_.accepted(), 8);
  EXPECT_TRUE(eventually([&] { return server_.open() == 4; })) << server_.open();

  // Within the idle limit a kept connection serves; beyond it, the next use closes the kept ones
  // and connects anew.
  ASSERT_TRUE(client.send(Request{.url = url("/page/1")}).ok());
  EXPECT_EQ(server_.accepted(), 8);
  std::this_thread::sleep_for(2200ms);
  ASSERT_TRUE(client.send(Request{.url = url("/page/1")}).ok());
  EXPECT_EQ(server_.accepted(), 9);
  EXPECT_TRUE(eventually([&] { return server_.open() == 1; })) << server_.open();
}

// ---- servers that drop kept connections ----

/// What the scripted server does with a request, by the connection's request count.
enum class Act { answer, answer_and_close, answer_connection_close, answer_and_half_close, reset, close_unanswered };

/// A plain-HTTP server on loopback that answers each request with "{method}:{body}" and treats the
/// n-th request of a connection as its script says; it counts connections and answered requests.
class ScriptedServer {
 public:
  using Script = std::function<Act(int request_on_connection)>;
  /// `idle_close`: a connection idle this long is closed (0: never).
  explicit ScriptedServer(Script script, std::chrono::milliseconds idle_close = 0ms)
      : script_(std::move(script)), idle_close_(idle_close) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("could not listen on loopback");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard<std::mutex> g(m_);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> g(m_);
    for (auto& w : workers_) w.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }
  /// The requests answered, "{method}:{body size}", in order.
  std::vector<std::string> answered() {
    std::lock_guard<std::mutex> g(m_);
    return answered_;
  }

 private:
  void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    bool half_closed = false;
    for (int n = 0;; ++n) {
      // The head of the next request, within the idle limit.
      std::size_t end;
      const auto idle_from = std::chrono::steady_clock::now();
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (idle_close_ > 0ms && in.empty()) {
          const auto left = idle_close_ - (std::chrono::steady_clock::now() - idle_from);
          if (left <= 0ms) return finish(c);
          timeval t{0, static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count())};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        }
        char buf[65536];
        const ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) return finish(c);
        in.append(buf, static_cast<std::size_t>(k));
      }
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string head = in.substr(0, end);
      const Act act = script_(n);
      if (act == Act::reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return finish(c);
      }
      if (act == Act::close_unanswered || half_closed) return finish(c);
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
        if (auto p = head.find(name); p != std::string::npos) length = std::strtoul(head.c_str() + p + std::strlen(name), nullptr, 10);
      while (in.size() < end + 4 + length) {
        char buf[65536];
        const ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) return finish(c);
        in.append(buf, static_cast<std::size_t>(k));
      }
      const std::string method = head.substr(0, head.find(' '));
      const std::string body = in.substr(end + 4, length);
      in.erase(0, end + 4 + length);
      const std::string answer = method + ":" + std::to_string(body.size());
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(method == "HEAD" ? 0 : answer.size()) + "\r\n";
      if (act == Act::answer_connection_close) out += "Connection: close\r\n";
      out += "\r\n";
      if (method != "HEAD") out += answer;
      {
        std::lock_guard<std::mutex> g(m_);
        answered_.push_back(answer);
      }
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (act == Act::answer_and_close || act == Act::answer_connection_close) return finish(c);
      if (act == Act::answer_and_half_close) {
        ::shutdown(c, SHUT_WR);
        half_closed = true;
      }
    }
  }
  static void finish(int c) { ::close(c); }

  Script script_;
  std::chrono::milliseconds idle_close_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
  std::vector<std::string> answered_;
};

TEST(KeptConnectionFaults, EveryRequestSucceedsWhateverTheServerDoesWithItsConnections) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::chrono::milliseconds idle_close = 0ms;
    std::chrono::milliseconds pause = 0ms;  ///< between two requests
  } cases[] = {
      {"closes after each answer", [](int) { return Act::answer_and_close; }},
      {"answers Connection: close", [](int) { return Act::answer_connection_close; }},
      {"resets a kept connection", [](int n) { return n == 0 ? Act::answer : Act::reset; }},
      {"closes a kept connection unanswered", [](int n) { return n == 0 ? Act::answer : Act::close_unanswered; }},
      {"half-closes after answering", [](int) { return Act::answer_and_half_close; }},
      {"closes an idle connection", [](int) { return Act::answer; }, 50ms, 150ms},
      {"resets every third request", [](int n) { return n == 2 ? Act::reset : Act::answer; }},
  };
  const std::string big(1 << 20, 'b');  // sent after the head, while the server may already be gone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.idle_close);
    Client client(keeping());
    struct Step {
      const char* method;
      const std::string* body;
    };
    const std::string none, small = "token=1&grant=refresh";
    const Step steps[] = {{"GET", &none}, {"POST", &small}, {"GET", &none}, {"POST", &big},
                          {"HEAD", &none}, {"POST", &small}, {"GET", &none}};
    std::vector<std::string> want;
    for (const Step& s : steps) {
      auto r = client.send(Request{.method = s.method, .url = server.url("/x"), .body = *s.body});
      ASSERT_TRUE(r.ok()) << s.method << ": " << r.error();
      EXPECT_EQ(r->status, 200);
      const std::string answer = std::string(s.method) + ":" + std::to_string(s.body->size());
      EXPECT_EQ(r->body, std::string(s.method) == "HEAD" ? "" : answer);
      want.push_back(answer);
      std::this_thread::sleep_for(c.pause);
    }
    // Each request took effect once: a request is sent again only when nothing of it was answered.
    EXPECT_EQ(server.answered(), want);
  }
}

// ---- certificates ----

/// A self-signed certificate for 127.0.0.1 in a temporary folder, trusted by nobody.
struct SelfSigned {
  SelfSigned() {
    dir = std::filesystem::temp_directory_path() / ("quendra-http-pool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                            "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  ~SelfSigned() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string cert, key;
};

TEST(KeptConnectionCertificates, ANewConnectionVerifiesTheCertificateAgain) {
  SelfSigned untrusted;
  struct Step {
    std::string cert, key;
    bool trusted;
  } steps[] = {
      {test_support::test_server_cert(), test_support::test_server_key(), true},
      {untrusted.cert, untrusted.key, false},                                     // nobody's issuer
      {test_support::test_other_cert(), test_support::test_other_key(), false},   // the right issuer, the wrong name
      {test_support::test_server_cert(), test_support::test_server_key(), true},  // a new server: no resumption
  };
  ClientOptions o = keeping();
  o.extra_ca_file = test_support::test_ca_file();
  Client client(o);
  int port = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cert);
    test_support::LoopbackServer<httplib::SSLServer> server(s.cert.c_str(), s.key.c_str());
    std::atomic<int> served{0};
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content("tls", "text/plain");
    });
    server.start_on(port);
    port = server.port();
    for (int i = 0; i < 3; ++i) {
      auto r = client.send(Request{.url = server.base("https") + "/x"});
      if (s.trusted) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->body, "tls");
      } else {
        // The same text as a client that never kept anything, and nothing was sent.
        ClientOptions fresh_options = o;
        fresh_options.keep_connections = false;
        auto fresh = Client(fresh_options).send(Request{.url = server.base("https") + "/x"});
        ASSERT_FALSE(fresh.ok());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), fresh.error());
        EXPECT_EQ(served.load(), 0);
      }
    }
    if (s.trusted) {
      EXPECT_EQ(server.accepted(), 1);
      // Pools follow the trust settings: a client without the test CA never rides on the
      // connection the trusting one keeps.
      Client untrusting(keeping());
      auto r = untrusting.send(Request{.url = server.base("https") + "/x"});
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
      EXPECT_EQ(served.load(), 3);
    }
  }
}

// ---- threads ----

TEST(KeptConnectionThreads, ConversationsOnSeveralThreadsStayApart) {
  test_support::LoopbackServer<httplib::SSLServer> server(test_support::test_server_cert().c_str(),
                                                          test_support::test_server_key().c_str());
  server.server().set_keep_alive_max_count(1000);
  server.server().Get("/login", [](const httplib::Request& r, httplib::Response& res) {
    res.set_header("Set-Cookie", "who=" + r.get_param_value("who") + "; Path=/");
    res.set_content("in", "text/plain");
  });
  server.server().Get("/me", [](const httplib::Request& r, httplib::Response& res) {
    res.set_content(r.get_header_value("Cookie"), "text/plain");
  });
  server.start();
  ClientOptions shared_options = keeping();
  shared_options.extra_ca_file = test_support::test_ca_file();
  const Client shared(shared_options);  // one client that two threads use at once as well

  std::atomic<int> failures{0};
  auto conversation = [&](const std::string& who) {
    ClientOptions o = keeping(std::make_shared<CookieJar>());
    o.extra_ca_file = test_support::test_ca_file();
    Client client(o);
    if (!client.send(Request{.url = server.base("https") + "/login?who=" + who}).ok()) ++failures;
    for (int i = 0; i < 30; ++i) {
      auto r = client.send(Request{.url = server.base("https") + "/me"});
      if (!r.ok() || r->body != "who=" + who) ++failures;
      auto s = shared.send(Request{.url = server.base("https") + "/me"});
      if (!s.ok() || !s->body.empty()) ++failures;
    }
  };
  std::thread sync(conversation, "sync");
  std::thread signin(conversation, "signin");
  sync.join();
  signin.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(server.accepted(), 4);  // one per conversation, at most two for the shared client
}

}  // namespace
