// The HTTP client against real loopback servers: cookies, redirects, bodies, bounds and TLS.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/loopback_server.h"

using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::CookieJar;
using platform::http::Request;

namespace {

/// What the server saw of one request.
struct Seen {
  // A header that is absent from the request is stored as an empty string, so an expected "" in
  // the tests below means the header was not sent.
  std::string method, path, cookie, body, content_type, authorization, user_agent;
};

// Handlers add entries on the server's threads while the test body reads them, hence the mutex.
// all() hands out a copy, so a snapshot taken by a test does not grow or move when later requests
// arrive.
class Recorder {
 public:
  void add(const httplib::Request& r) {
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back(Seen{r.method, r.path, r.get_header_value("Cookie"), r.body, r.get_header_value("Content-Type"),
                         r.get_header_value("Authorization"), r.get_header_value("User-Agent")});
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::vector<Seen> seen_;
};

// Without an argument the client gets a null jar, which is the setup for the tests that do not
// look at stored cookies.
ClientOptions options_with(std::shared_ptr<CookieJar> jar = nullptr) {
  ClientOptions o;
  o.user_agent = "test-agent/1.0";
  o.cookies = std::move(jar);
  return o;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Requests are recorded before they are answered, so a client holding its answer sees them.
    auto recorded = [this](httplib::Server::Handler fn) {
      // The wrapper copies fn but holds the fixture by pointer, because it runs long after SetUp
      // has returned. rec_ must therefore exist for as long as the server can call handlers.
      return [this, fn](const httplib::Request& r, httplib::Response& res) {
        rec_.add(r);
        fn(r, res);
      };
    };
    // /chain/N redirects N times, setting a cookie on the first hop, then ends on /end.
    s.Get(R"(/chain/(\d+))", recorded([](const httplib::Request& r, httplib::Response& res) {
      // The number in the path counts the redirects still to come: /chain/3 leads to /chain/2,
      // /chain/1 and /chain/0, which makes three redirects and four recorded requests.
      int n = std::stoi(r.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
      // The Location built above carries no query, so only a request that asks for ?first=1 itself
      // gets the cookie. The later hops can show it only if the client kept it.
      if (r.has_param("first")) res.set_header("Set-Cookie", "hop=1; Path=/");
    }));
    s.Post("/login", recorded([](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Set-Cookie", "auth=yes; Path=/; HttpOnly");
      res.set_header("Location", "/home");
    }));
    s.Post("/see-other", recorded([](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/home");
    }));
    s.Post("/temporary", recorded([](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/echo");
    }));
    s.Post("/echo", recorded([](const httplib::Request& r, httplib::Response& res) { res.set_content(r.body, "text/plain"); }));
    s.Get("/home", recorded([](const httplib::Request& r, httplib::Response& res) { res.set_content("home", "text/plain"); }));
    s.Get("/set-scoped", recorded([](const httplib::Request&, httplib::Response& res) {
      // httplib adds a header line on each of these calls instead of replacing the last one, so
      // the client receives four separate cookies. Each of the first three has one reason to be
      // missing from a later request for /home: its path, its expiry or its domain.
      res.set_header("Set-Cookie", "deep=1; Path=/only/here");
      res.set_header("Set-Cookie", "gone=1; Path=/; Max-Age=0");
      res.set_header("Set-Cookie", "other=1; Domain=example.org; Path=/");
      res.set_header("Set-Cookie", "root=1; Path=/");
      res.set_content("ok", "text/plain");
    }));
    s.Get("/error", recorded([](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    }));
    s.Get("/gzip", recorded([](const httplib::Request&, httplib::Response& res) {
      std::string plain(5000, 'x');
      // The different ending makes a body that was cut short or wrongly decoded show up in the
      // last four of the 5004 bytes.
      plain += "tail";
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(plain), "text/plain");
    }));
    s.Get("/stall", recorded([](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // The provider is called repeatedly with the count of bytes written so far. The first call
        // sends one byte, so the transfer has visibly begun; the next call, at offset 1, falls
        // silent for 2.5 seconds before it ends the body.
        if (offset == 0) {
          sink.write("a", 1);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        sink.done();
        return true;
      });
    }));
    s.Get("/big", recorded([](const httplib::Request&, httplib::Response& res) {
      // 4 << 20 is 4,194,304 bytes, large enough that a transfer can be stopped partway through.
      res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
    }));
    // Starting comes last because the routes must be in place before the server listens. The port,
    // and with it base(), is known only from here on.
    server_.start();
  }

  // Compresses in a single deflate call, which works only if the output buffer can hold the whole
  // result. compressBound covers the worst case for zlib's own wrapper, and the 32 spare bytes
  // leave room for the larger gzip header and trailer. Window bits of 31, that is 15 plus 16,
  // select the gzip format. total_out then trims the buffer to what was written.
  static std::string gzip(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = in.size();
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // Declared before server_ so that it is destroyed after it: the handlers write to the recorder
  // through the fixture.
  Recorder rec_;
  test_support::LoopbackServer<> server_;
};

TEST_F(HttpClientTest, RedirectLimitAllowsTenAndRefusesEleven) {
  Client client(options_with());
  auto ten = client.send(Request{.url = server_.base() + "/chain/10"});
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->url, server_.base() + "/chain/0");
  // Ten redirects and the final answer make eleven requests.
  EXPECT_EQ(rec_.all().size(), 11u);

  // Without a jar a cookie set on the first hop still goes along the chain (and the cookie engine,
  // turned on again for every hop on the reused handle, leaks nothing under LeakSanitizer).
  auto cookied = client.send(Request{.url = server_.base() + "/chain/3?first=1"});
  ASSERT_TRUE(cookied.ok()) << cookied.error();
  auto seen = rec_.all();
  // The 11 requests from before plus four for /chain/3 give 15. Index 11 is the request that has
  // yet to receive the cookie, and 12 to 14 are the three hops that must return it.
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen[11].cookie, "");
  for (std::size_t i = 12; i < 15; ++i) EXPECT_EQ(seen[i].cookie, "hop=1") << i;

  // One redirect more than the limit has to give an error, not the last 302 as if it were the
  // answer.
  auto eleven = client.send(Request{.url = server_.base() + "/chain/11"});
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("too many redirects"), std::string::npos) << eleven.error();
}

TEST_F(HttpClientTest, CookiesSetOnRedirectAreSentAlongTheChainAndLater) {
  auto jar = std::make_shared<CookieJar>();
  Client client(options_with(jar));
  auto r = client.send(Request{.method = "POST", .url = server_.base() + "/login", .body = "a=1"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "home");
  auto seen = rec_.all();
  // The login and the followed redirect, with nothing sent twice.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");  // a 302 turns the POST into a GET
  EXPECT_EQ(seen[1].cookie, "auth=yes");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[0].user_agent, "test-agent/1.0");

  // A second request of the same conversation carries the cookie; after clear() it does not.
  ASSERT_TRUE(client.send(Request{.url = server_.base() + "/home"}).ok());
  EXPECT_EQ(rec_.all().back().cookie, "auth=yes");
  // The jar is shared between the test and the client, so cookies taken in by send() are visible
  // here, and clearing it affects the very next request without a new client.
  ASSERT_EQ(jar->for_url(server_.base() + "/").size(), 1u);
  jar->clear();
  EXPECT_TRUE(jar->all().empty());
  ASSERT_TRUE(client.send(Request{.url = server_.base() + "/home"}).ok());
  EXPECT_EQ(rec_.all().back().cookie, "");
}

TEST_F(HttpClientTest, CookieRulesForPathExpiryAndForeignDomains) {
  auto jar = std::make_shared<CookieJar>();
  Client client(options_with(jar));
  ASSERT_TRUE(client.send(Request{.url = server_.base() + "/set-scoped"}).ok());
  ASSERT_TRUE(client.send(Request{.url = server_.base() + "/home"}).ok());
  // An exact match on the whole header: root=1 is sent, while the other three cookies from
  // /set-scoped are all held back.
  EXPECT_EQ(rec_.all().back().cookie, "root=1");

  // Joins names with a closing semicolon, so "root;" matches that single cookie and an empty list
  // gives "". The two-cookie case below uses find, which leaves the order of the names open.
  auto names = [](const std::vector<platform::http::Cookie>& cs) {
    std::string s;
    for (const auto& c : cs) s += c.name + ";";
    return s;
  };
  EXPECT_EQ(names(jar->for_url(server_.base() + "/")), "root;");
  auto deep = names(jar->for_url(server_.base() + "/only/here/x"));
  EXPECT_NE(deep.find("deep;"), std::string::npos);
  EXPECT_NE(deep.find("root;"), std::string::npos);
  EXPECT_EQ(names(jar->for_url("http://127.0.0.2:" + std::to_string(server_.port()) + "/")), "");
}

TEST_F(HttpClientTest, SeeOtherDropsBodyAndTemporaryRedirectRepeatsIt) {
  Client client(options_with());
  auto r = client.send(Request{.method = "POST",
                               .url = server_.base() + "/see-other",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = "x=1"});
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = rec_.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  // Content-Type described the dropped body, so it must not travel on with the GET although the
  // caller set it explicitly.
  EXPECT_EQ(seen[1].content_type, "");

  // The 307 leads to /echo, which answers with the body it received. Getting "kept body" back
  // therefore proves that the body was sent a second time, and the recorded method shows it was
  // still a POST.
  auto t = client.send(Request{.method = "POST", .url = server_.base() + "/temporary", .body = "kept body"});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->body, "kept body");
  EXPECT_EQ(rec_.all().back().method, "POST");
}

TEST(HttpClientRedirectTargets, AreWrittenAsBrowsersWriteThem) {
  // Location values with raw blanks and non-ASCII bytes, relative and absolute.
  test_support::LoopbackServer<> s;
  std::mutex m;
  std::vector<std::string> targets;
  // The digit is an index into the table of Location values, so only /go/0 to /go/2 may be
  // requested.
  s.server().Get(R"(/go/(\d))", [](const httplib::Request& r, httplib::Response& res) {
    static const char* const where[] = {"/to/a b?x=1 2&y=\xC3\xA7", "caf\xC3\xA9.aspx?ok=%2fx%2F", "/to/%7e?q=a+b"};
    res.status = 302;
    res.set_header("Location", where[std::stoi(r.matches[1])]);
  });
  // The second alternative is needed because "caf..." is relative: seen from /go/1 it resolves to
  // /go/caf..., which the single-digit route above does not match.
  s.server().Get(R"(/(to/.*|go/caf.*))", [&](const httplib::Request& r, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m);
    // The raw target is recorded because the decoded path would hide how the client escaped it.
    targets.push_back(r.target);
    res.set_content("ok", "text/plain");
  });
  s.start();
  Client client(options_with());
  // Blanks become %20 and each non-ASCII byte gets its own escape, so C3 A7 turns into %C3%A7.
  // What is already valid stays as written: %2f and %2F keep their case, %7e is not decoded and +
  // is not changed.
  struct Case {
    const char* path;
    const char* want;  // the final URL after the base, and the target the server saw
  } cases[] = {
      {"/go/0", "/to/a%20b?x=1%202&y=%C3%A7"},
      {"/go/1", "/go/caf%C3%A9.aspx?ok=%2fx%2F"},
      {"/go/2", "/to/%7e?q=a+b"},
  };
  for (const auto& c : cases) {
    auto r = client.send(Request{.url = s.base() + c.path});
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(r->url, s.base() + c.want) << c.path;
    // Taken only after send() has returned and released at the end of each round. Holding it
    // during a send would block the handler, which needs the same mutex to answer.
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), c.want) << c.path;
  }
}

TEST_F(HttpClientTest, StatusIsNotJudgedAndGzipIsDecoded) {
  Client client(options_with());
  auto e = client.send(Request{.url = server_.base() + "/error"});
  // A 500 is still a completed exchange, so the result is ok and the caller reads the status from
  // it.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->body, "broken");

  auto g = client.send(Request{.url = server_.base() + "/gzip"});
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->body.size(), 5004u);
  EXPECT_EQ(g->body.substr(5000), "tail");
}

TEST_F(HttpClientTest, StallLimitEndsASilentTransfer) {
  ClientOptions o = options_with();
  // Shorter than the 2.5 second silence of /stall, so the limit is reached while the server is
  // still sleeping.
  o.stall_timeout = std::chrono::seconds(1);
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(Request{.url = server_.base() + "/stall"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no data received for 1 s");
  // A wide margin that keeps slow machines from failing the test while still catching a client
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, ProgressAndSinkCanCancel) {
  Client client(options_with());
  Request r{.url = server_.base() + "/big"};
  // Returning false stops the transfer. The condition turns false once 1 MiB of the 4 MiB body has
  // arrived, well before the end.
  r.progress = [](std::int64_t now, std::int64_t, std::int64_t, std::int64_t) { return now < 1024 * 1024; };
  auto res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "request cancelled");

  std::size_t got = 0;
  Request sink{.url = server_.base() + "/big"};
  // With a sink set, the chunks go to it and the response body stays empty. Returning true lets
  // the transfer run on, and the sizes must add up to the full 4 MiB.
  sink.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto streamed = client.send(sink);
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_EQ(got, std::size_t{4} << 20);
  EXPECT_TRUE(streamed->body.empty());
}

TEST(HttpClientErrors, RefusedConnectionAndBadUrlAreErrors) {
  Client client(options_with());
  // Starting and stopping a server yields a port that was just free and now has no listener, so
  // the connection is refused without a hard-coded port number.
  test_support::LoopbackServer<> s;
  s.start();
  const std::string dead = s.base() + "/";
  s.stop();  // the port is now closed
  auto r = client.send(Request{.url = dead});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  auto bad = client.send(Request{.url = "not a url"});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(bad.error().rfind("invalid URL: ", 0), 0u) << bad.error();
}

TEST(HttpClientRedirectOrigins, AuthorizationStaysOnItsOriginAndHttpsNeverFallsBackToHttp) {
  Recorder rec;
  // Declared ahead of the servers that redirect to it, because their handlers hold it by reference
  // and ask for its base() on each request.
  test_support::LoopbackServer<> other;
  other.server().Get("/landing", [&](const httplib::Request& r, httplib::Response& res) {
    rec.add(r);
    res.set_content("landed", "text/plain");
  });
  other.start();
  test_support::LoopbackServer<> first;
  std::mutex up_mutex;
  std::string up_target;  // set once the TLS server below has its port
  first.server().Get("/away", [&](const httplib::Request& r, httplib::Response& res) {
    rec.add(r);
    res.status = 302;
    res.set_header("Location", other.base() + "/landing");
  });
  first.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(up_mutex);
    res.status = 302;
    res.set_header("Location", up_target);
  });
  first.start();

  Client client(options_with());
  auto r = client.send(Request{.url = first.base() + "/away", .headers = {{"Authorization", "Bearer secret"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = rec.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer secret");
  EXPECT_EQ(seen[1].authorization, "");

  // A TLS server whose only route redirects to plain http; its certificate is trusted through the
  // extra CA file.
  auto dir = std::filesystem::temp_directory_path() / ("quendra-http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The client connects to an IP address, so the certificate has to name it as an IP entry in
  // subjectAltName. The step needs an openssl command that knows -addext.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                          "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  test_support::LoopbackServer<httplib::SSLServer> tls(cert.c_str(), key.c_str());
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.base() + "/landing");
  });
  tls.server().Get("/plain", [&](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  tls.start();

  ClientOptions o = options_with();
  o.extra_ca_file = cert;
  Client trusting(o);
  auto ok = trusting.send(Request{.url = tls.base("https") + "/plain"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "tls");
  auto down = trusting.send(Request{.url = tls.base("https") + "/down"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "refused redirect from https to http");
  // Starting on http, up to https, then down again: refused at the second hop.
  {
    // The server for /up is already running, so the target is written under the mutex its handler
    // reads it with.
    std::lock_guard<std::mutex> g(up_mutex);
    up_target = tls.base("https") + "/down";
  }
  // The request itself began on http, so comparing the last hop with the starting URL would not
  // notice the downgrade. The hop before it has to be considered.
  auto up_and_down = trusting.send(Request{.url = first.base() + "/up"});
  ASSERT_FALSE(up_and_down.ok());
  EXPECT_EQ(up_and_down.error(), "refused redirect from https to http");

  // The same server without the extra CA file must fail, which shows that the success above came
  // from that file and not from skipped verification.
  Client untrusting(options_with());
  EXPECT_FALSE(untrusting.send(Request{.url = tls.base("https") + "/plain"}).ok());
  tls.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
