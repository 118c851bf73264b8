// Prints the Microsoft 365 figures against the fake identity platform and Graph on loopback TLS:
// the requests a first synchronisation of a 1,000-item change feed makes per message, beside the
// count its flow implies; our own CPU time per message (MIME parsing taken out), beside a bare
// libcurl GET of the same content on a fresh handle and on one reused handle; the wall time of that
// synchronisation against a distant server (a delay per new connection and per answer), ours beside
// the reused handle's and beside a new connection per request; and the sign-in's own CPU time,
// beside the same two requests made with bare libcurl. Then a folder too big for its first delta page
// (6,000 messages since the start date) through runs of 40 until steady and 10 new messages after:
// content requests per message stored and runs until the new ones are cached, beside their goals.

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "src/email/graph_sync.h"
#include "src/email/ms_signin.h"
#include "src/email/parse.h"
#include "tests/support/fake_microsoft.h"

namespace {

using namespace email::graph;

/// CPU time (user + system) of the calling thread, in seconds; the fake servers run elsewhere.
double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string message(int n) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "Exmo. Senhor Doutor, junto se remete o requerimento do processo " + std::to_string(n) + ".\r\n";
  return "From: Rui Costa <rui@cliente.pt>\r\nTo: ana.silva@firma.pt\r\nSubject: Processo " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@cliente.pt>\r\nDate: Tue, 14 May 2024 09:00:00 +0000\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

/// One GET on a fresh libcurl handle with the same trust and bearer header: the plain transfer.
void bare_get(const std::string& url, const std::string& token) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CAINFO, test_support::test_ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

/// GETs on one libcurl handle, which keeps its connection: the reused-handle baseline.
class ReusedHandle {
 public:
  explicit ReusedHandle(const std::string& token)
      : h_(curl_easy_init()), headers_(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str())) {
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_CAINFO, test_support::test_ca_file().c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &discard);
  }
  ~ReusedHandle() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  ReusedHandle(const ReusedHandle&) = delete;
  ReusedHandle& operator=(const ReusedHandle&) = delete;
  void get(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_perform(h_);
  }

 private:
  CURL* h_;
  curl_slist* headers_;
};

/// The content address of the i-th of the benchmark's requests.
std::string content_url(const Settings& s, std::size_t i) {
  return s.graph_base + "/me/messages/AAMkAD" + std::to_string(i % 1000) + "=/$value";
}

/// CPU time of `requests` content GETs on reused libcurl handles, a new handle (and so a new
/// connection) for each of `handles` equal shares.
double reused_handle_cpu(const Settings& s, const std::string& token, std::size_t requests, std::size_t handles) {
  const double start = thread_cpu();
  const std::size_t share = (requests + handles - 1) / handles;
  for (std::size_t done = 0; done < requests;) {
    ReusedHandle handle(token);
    for (std::size_t k = 0; k < share && done < requests; ++k, ++done) handle.get(content_url(s, done));
  }
  return thread_cpu() - start;
}

/// Wall seconds of a first synchronisation of the whole feed in runs of 40; 0 when a run fails.
double first_sync_wall(const Settings& s, const email::EmailSecret& secret) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::optional<std::string>>> cursors;
  for (int runs = 0; runs < 100; ++runs) {
    auto r = sync_folders(s, secret, {"INBOX"}, cursors, std::nullopt, 40);
    if (!r.ok()) {
      std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
      return 0;
    }
    if (r->items.empty()) break;
    for (auto& [id, c] : r->cursors) cursors = {{id, c}};
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The first synchronisation against a distant server: 20 ms per new connection, 10 ms per answer.
void print_latency(test_support::FakeMicrosoft& fake, const Settings& s, std::size_t requests) {
  const auto [token, refresh] = fake.issue_tokens();
  const email::EmailSecret secret = email::secrets::GraphSecret{refresh, token, s.now_secs() + 3600};
  fake.set_latency(std::chrono::milliseconds(20), std::chrono::milliseconds(10));
  const int connections_before = fake.connections();
  const double ours = first_sync_wall(s, secret);
  const int ours_connections = fake.connections() - connections_before;
  // As the client was: a new connection for every request.
  Settings fresh = s;
  platform::http::ClientOptions o;
  o.max_redirects = 10;
  o.extra_ca_file = s.extra_ca_file;
  fresh.http = std::make_shared<const platform::http::Client>(o);
  const double today = first_sync_wall(fresh, secret);
  auto start = std::chrono::steady_clock::now();
  {
    ReusedHandle handle(token);
    for (std::size_t i = 0; i < requests; ++i) handle.get(content_url(s, i));
  }
  const double reused = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fake.set_latency(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  std::printf("the same first synchronisation against a distant server (20 ms per new connection, 10 ms per answer):\n");
  std::printf("  ours %.2f s over %d connections; bare libcurl, the same %zu requests on one reused handle %.2f s; ratio %.2f\n",
              ours, ours_connections, requests, reused, ours / reused);
  std::printf("  a new connection per request (the client before it kept connections): %.2f s; ours / that %.2f\n", today,
              ours / today);
}

/// The big-folder case on a fake of its own: 6,000 messages on one delta page, runs of 40.
bool big_folder(Settings s) {
  test_support::FakeMicrosoft fake;
  fake.add_folder("BIG", "Arquivo");
  fake.set_delta_page_size(7000);
  for (int i = 0; i < 6000; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-%02d-%02dT%02d:%02d:00Z", 1 + i / 1000, 1 + (i / 40) % 25, (i / 2) % 24, i % 2);
    fake.add_message("BIG", "AAMkBIG" + std::to_string(i) + "=", when, message(i));
  }
  s.login_base = fake.login_base();
  s.graph_base = fake.graph_base();
  auto [access, refresh] = fake.issue_tokens();
  const email::EmailSecret secret = email::secrets::GraphSecret{refresh, access, s.now_secs() + 3600};
  const std::optional<std::string> since = std::string("2024-01-01");
  std::vector<std::pair<std::string, std::optional<std::string>>> cursors;
  std::map<std::string, int> stored;
  auto one_run = [&]() -> std::optional<std::size_t> {
    auto r = sync_folders(s, secret, {"BIG"}, cursors, since, 40);
    if (!r.ok()) {
      std::fprintf(stderr, "big folder run failed: %s\n", r.error().c_str());
      return std::nullopt;
    }
    std::size_t n = 0;
    for (const auto& m : r->items)
      if (!m.removed && m.passed_over.empty()) ++stored[m.provider_message_id], ++n;
    for (auto& [id, c] : r->cursors) cursors = {{id, c}};
    return n;
  };
  std::size_t runs = 0;
  fake.clear_log();
  for (; runs < 400; ++runs) {
    auto n = one_run();
    if (!n) return false;
    if (*n == 0) break;
  }
  ++runs;
  std::size_t content = 0, pages = 0;
  for (const auto& q : fake.requests()) (q.target.find("/$value") != std::string::npos ? content : pages) += 1;
  int most = 0;
  for (const auto& [id, n] : stored) most = std::max(most, n);
  const double per_message = static_cast<double>(content) / static_cast<double>(stored.size());
  std::printf("a folder of 6,000 messages on one delta page: %zu stored in %zu runs of 40 until steady\n", stored.size(), runs);
  std::printf("  content requests per message stored: %.3f; goal 1.000; ratio %.3f; fetched most often: %d time(s)\n",
              per_message, per_message / 1.0, most);
  std::printf("  page requests (folder tree, change feed, backfill): %zu, %.2f per run\n", pages,
              static_cast<double>(pages) / static_cast<double>(runs));
  for (int i = 0; i < 10; ++i)
    fake.add_message("BIG", "AAMkNEW" + std::to_string(i) + "=", "2024-12-01T08:0" + std::to_string(i) + ":00Z", message(9000 + i));
  std::size_t until = 0;
  auto all_new = [&] {
    for (int i = 0; i < 10; ++i)
      if (!stored.count("AAMkNEW" + std::to_string(i) + "=")) return false;
    return true;
  };
  while (until < 20 && !all_new()) {
    if (!one_run()) return false;
    ++until;
  }
  std::printf("  runs until 10 new messages are cached: %zu; goal 1; ratio %.2f\n", until, static_cast<double>(until) / 1.0);
  return true;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test_support::FakeMicrosoft fake;
  fake.add_folder("INBOX", "Caixa de Entrada", "", "inbox");
  fake.set_delta_page_size(1000);
  std::vector<std::string> raws;
  for (int i = 0; i < 1000; ++i) {
    raws.push_back(message(i));
    char when[32];
    std::snprintf(when, sizeof when, "2024-05-%02dT%02d:%02d:00Z", 1 + i / 100, (i / 10) % 24, i % 60);
    fake.add_message("INBOX", "AAMkAD" + std::to_string(i) + "=", when, raws.back());
  }
  Settings s;
  s.login_base = fake.login_base();
  s.graph_base = fake.graph_base();
  s.client_id = "5f0c1f7e-2b7a-4f0e-9d55-1b1d3c6a7e21";
  s.scope = "https://127.0.0.1/Mail.Read offline_access";
  s.extra_ca_file = test_support::test_ca_file();
  auto [access, refresh] = fake.issue_tokens();
  const email::EmailSecret secret = email::secrets::GraphSecret{refresh, access, s.now_secs() + 3600};

  // Runs of 40 until the folder is taken whole.
  std::vector<std::pair<std::string, std::optional<std::string>>> cursors;
  std::size_t messages = 0, runs = 0;
  fake.clear_log();
  const double cpu_start = thread_cpu();
  for (; runs < 100; ++runs) {
    auto r = sync_folders(s, secret, {"INBOX"}, cursors, std::nullopt, 40);
    if (!r.ok()) {
      std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
      return 1;
    }
    if (r->items.empty()) break;
    messages += r->items.size();
    for (auto& [id, c] : r->cursors) cursors = {{id, c}};
  }
  const double cpu_sync = thread_cpu() - cpu_start;
  const std::size_t requests = fake.requests().size();
  // The flow: per run, the folder tree (the top page and one child page of the folder), one
  // change-feed page and one content request per message; the last run finds nothing new.
  const std::size_t implied = runs * 3 + messages + 3;

  // MIME parsing of the same messages, to take out of our figure.
  double cpu_parse = thread_cpu();
  for (const std::string& raw : raws) (void)email::parse::parse_message(raw);
  cpu_parse = thread_cpu() - cpu_parse;

  // The plain transfer: the same number of GETs of the content on fresh libcurl handles.
  double cpu_bare = thread_cpu();
  for (std::size_t i = 0; i < requests; ++i)
    bare_get(s.graph_base + "/me/messages/AAMkAD" + std::to_string(i % 1000) + "=/$value", access);
  cpu_bare = thread_cpu() - cpu_bare;

  const double cpu_reused = reused_handle_cpu(s, access, requests, 1);
  const double cpu_reused_per_run = reused_handle_cpu(s, access, requests, runs + 1);

  // The project's HTTP client alone, for the same requests: what of our figure is the transport.
  double cpu_client = thread_cpu();
  for (std::size_t i = 0; i < requests; ++i) {
    platform::http::ClientOptions o;
    o.extra_ca_file = s.extra_ca_file;
    platform::http::Request q;
    q.url = s.graph_base + "/me/messages/AAMkAD" + std::to_string(i % 1000) + "=/$value";
    q.headers.push_back({"Authorization", "Bearer " + access});
    (void)platform::http::Client(o).send(q);
  }
  cpu_client = thread_cpu() - cpu_client;

  // The same with one client that keeps its connection: the transport of one conversation.
  double cpu_kept = thread_cpu();
  {
    platform::http::ClientOptions o;
    o.extra_ca_file = s.extra_ca_file;
    o.keep_connections = true;
    const platform::http::Client client(o);
    for (std::size_t i = 0; i < requests; ++i) {
      platform::http::Request q;
      q.url = content_url(s, i);
      q.headers.push_back({"Authorization", "Bearer " + access});
      (void)client.send(q);
    }
  }
  cpu_kept = thread_cpu() - cpu_kept;

  const double ours_per_message = (cpu_sync - cpu_parse) / static_cast<double>(messages) * 1e3;
  const double bare_per_message = cpu_bare / static_cast<double>(messages) * 1e3;
  std::printf("first synchronisation of a 1,000-item change feed: %zu messages in %zu runs of 40\n", messages, runs + 1);
  std::printf("  requests per message: %.3f (%zu requests); the flow implies %.3f (%zu)\n",
              static_cast<double>(requests) / messages, requests, static_cast<double>(implied) / messages, implied);
  std::printf("  our CPU per message, MIME parsing out: %.3f ms (parsing: %.3f ms)\n", ours_per_message,
              cpu_parse / messages * 1e3);
  std::printf("  bare libcurl, the same requests on fresh handles: %.3f ms per message; ratio %.2f\n", bare_per_message,
              ours_per_message / bare_per_message);
  std::printf("  (the project's HTTP client alone for those requests: %.3f ms per message)\n",
              cpu_client / static_cast<double>(messages) * 1e3);
  std::printf("  (one client of the project keeping its connection, for those requests: %.3f ms per message)\n",
              cpu_kept / static_cast<double>(messages) * 1e3);
  const double reused_per_message = cpu_reused / static_cast<double>(messages) * 1e3;
  std::printf("  bare libcurl, the same requests on one reused handle: %.3f ms per message; ratio %.2f\n", reused_per_message,
              ours_per_message / reused_per_message);
  const double per_run_per_message = cpu_reused_per_run / static_cast<double>(messages) * 1e3;
  std::printf("  bare libcurl, a reused handle per run (one connection per run, as ours): %.3f ms per message; ratio %.2f\n",
              per_run_per_message, ours_per_message / per_run_per_message);

  // The sign-in, its own thread's CPU (the stand-in browser runs on another).
  const int rounds = 20;
  double cpu_signin = thread_cpu();
  for (int i = 0; i < rounds; ++i) {
    auto signed_in = sign_in(s, [&](const std::string& url) -> base::Result<void> {
      test_support::fake_browser_visit(url, s.extra_ca_file);
      return {};
    });
    if (!signed_in.ok()) {
      std::fprintf(stderr, "sign-in failed: %s\n", signed_in.error().c_str());
      return 1;
    }
  }
  cpu_signin = (thread_cpu() - cpu_signin) / rounds;
  const std::string now_access = fake.access_token();
  double cpu_bare_signin = thread_cpu();
  for (int i = 0; i < rounds; ++i) {
    bare_get(s.graph_base + "/me?$select=mail,userPrincipalName", now_access);
    bare_get(s.graph_base + "/me?$select=mail,userPrincipalName", now_access);
  }
  cpu_bare_signin = (thread_cpu() - cpu_bare_signin) / rounds;
  std::printf("sign-in (listener, PKCE, code exchange, profile): %.3f ms of our CPU; two bare libcurl requests %.3f ms; ratio %.2f\n",
              cpu_signin * 1e3, cpu_bare_signin * 1e3, cpu_signin / cpu_bare_signin);
  print_latency(fake, s, requests);
  return big_folder(s) ? 0 : 1;
}
