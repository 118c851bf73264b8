// Prints: parse plus recognisers on a 1 MB portal page, selector matching against gumbo's bare
// parse, our own CPU time for one login round against the local fake portal, and the wall time of
// one case's synchronisation against a distant portal (a delay per new connection and per answer),
// beside the same requests on one reused libcurl handle and on a new connection each.
#include <curl/curl.h>
#include <gumbo.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/html/document.h"
#include "platform/html/nesting.h"
#include "platform/html/selector.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/detail.h"
#include "src/zavuzu/historico.h"
#include "src/zavuzu/html.h"
#include "src/zavuzu/parties.h"
#include "src/zavuzu/processos.h"
#include "src/zavuzu/secrets.h"
#include "tests/zavuzu/fake_portal.h"

namespace {

/// An act-history-like page of about 1 MB: hidden fields, a big table, spans with ids.
std::string make_page() {
  std::string p = "<!DOCTYPE html><html><head><title>ZAVUZU - Histórico</title></head><body><form id=aspnetForm>";
  p += "<input type=hidden name=__VIEWSTATE value='" + std::string(40000, 'A') + "'>";
  p += "<input type=hidden name=__VIEWSTATEGENERATOR value=C2EE9ABB><input type=hidden name=__EVENTVALIDATION value=ev>";
  p += "<table id=dgHist>";
  int i = 0;
  while (p.size() < 1024 * 1024) {
    p += "<tr class='linha'><td><span id='ctl00_r" + std::to_string(i) + "_IdDoc'>" + std::to_string(1000 + i) +
         "</span></td><td>12/03/2024</td><td><a href=\"javascript:window.open('DocHistoricoPopup.aspx?w=" +
         std::to_string(i) + "')\">Notificação</a></td><td>Dra. Ana&nbsp;Sequeira, mandatária</td></tr>\n";
    ++i;
  }
  p += "</table><input type=image name=btnPSeguinte id=btnPSeguinte></form></body></html>";
  return p;
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

/// A login and one case's synchronisation as the run makes it: the search, the header, the
/// parties, the history pages and every act's documents. False when a step fails.
bool login_and_sync_case(zavuzu::ZavuzuClient& client, const std::filesystem::path& folder) {
  if (!client.login({"ana.sequeira", "s3gredo"})) return false;
  auto found = zavuzu::processos::search_by_process_number(client, "1234/20.0T8LSB");
  if (!found || !*found) return false;
  const auto process = **found;
  if (!zavuzu::detail::fetch_case_header(client, process)) return false;
  if (!zavuzu::parties::fetch_parties(client, process.id, process.uno)) return false;
  auto rows = zavuzu::historico::walk_historico(client, process.id, process.uno, {});
  if (!rows) return false;
  for (const auto& row : *rows)
    if (row.popup_w) (void)zavuzu::historico::download_attachments(client, *row.popup_w, row.reference, folder);
  return true;
}

/// Wall seconds of the logged requests sent again with bare libcurl, in order, with one cookie
/// store: on one reused handle, or on a new handle (and connection) each.
double replay(const std::string& base, const std::vector<test_support::PortalRequest>& log, bool reuse) {
  const auto start = std::chrono::steady_clock::now();
  CURLSH* cookies = curl_share_init();
  curl_share_setopt(cookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_slist* form = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  CURL* h = nullptr;
  for (const auto& r : log) {
    if (!h) {
      h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_SHARE, cookies);
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    }
    const std::string url = base + r.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (r.method == "POST") {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, form);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_perform(h);
    if (!reuse) {
      curl_easy_cleanup(h);
      h = nullptr;
    }
  }
  if (h) curl_easy_cleanup(h);
  curl_slist_free_all(form);
  curl_share_cleanup(cookies);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// One case's synchronisation against a distant portal: 20 ms per new connection, 10 ms per answer.
void print_case_latency() {
  test_support::FakePortal portal;
  test_support::FakePopup popup;
  popup.attachments = {{"A1", "Anexo 1", {{"D1", "Doc 1", "W1"}, {"D2", "Doc 2", "W2"}}}};
  portal.set_popup("AbC9", popup);
  const auto folder = std::filesystem::temp_directory_path() / ("quendra-portal-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  portal.set_connection_delay(std::chrono::milliseconds(20));
  portal.answer_delay_ms = 10;
  auto created = zavuzu::ZavuzuClient::create(portal.base());
  auto& client = std::get<zavuzu::ZavuzuClient>(created);
  portal.clear_log();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = login_and_sync_case(client, folder);
  client.end_conversation();
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto log = portal.requests();
  const int connections = portal.connections();
  const double reused = replay(portal.base(), log, true);
  const double fresh = replay(portal.base(), log, false);
  std::filesystem::remove_all(folder);
  if (!ok) {
    std::printf("the case's synchronisation failed\n");
    return;
  }
  std::printf("login and one case's synchronisation against a distant portal (20 ms per new connection, 10 ms per answer):\n");
  std::printf("  ours %.3f s for %zu requests over %d connection(s); bare libcurl, the same requests on one reused handle %.3f s; ratio %.2f\n",
              ours, log.size(), connections, reused, ours / reused);
  std::printf("  bare libcurl, a new connection per request (as the client was before it kept connections): %.3f s; ours / that %.2f\n",
              fresh, ours / fresh);
}

}  // namespace

int main() {
  const std::string page = make_page();
  const int runs = 15;
  volatile std::size_t sink = 0;

  double bare = median_ms(runs, [&] {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    sink = sink + out->document->v.document.children.length;
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  double recognise = median_ms(runs, [&] {
    auto doc = platform::html::Document::parse(page);
    const std::string url = "https://portal.example/habilus/myhabilus/h.aspx?ID=1&UNO=2";
    sink = sink + zavuzu::html::looks_like_login_page(page) + zavuzu::html::looks_like_entrada_page(page, url) +
           zavuzu::html::looks_like_erro_page(page, url) + zavuzu::html::input_value(doc, "__VIEWSTATE")->size();
  });
  auto doc = platform::html::Document::parse(page);
  const auto rows = *platform::html::Selector::parse("#dgHist tr");
  const auto ids = *platform::html::Selector::parse("span[id$='_IdDoc']");
  const auto list = *platform::html::Selector::parse("#btnPSeguinte, input[name='btnPSeguinte'], a[href*='DocHistoricoPopup']");
  std::size_t matched = 0;
  double select = median_ms(runs, [&] {
    matched = doc.select(rows).size() + doc.select(ids).size() + doc.select(list).size();
  });

  std::printf("page: %zu bytes, %zu elements matched by three queries\n", page.size(), matched);
  std::printf("gumbo bare parse:                 %8.2f ms (median of %d)\n", bare, runs);
  std::printf("parse + recognisers + one input:  %8.2f ms (goal < 15 ms)\n", recognise);
  std::printf("three selector queries:           %8.2f ms (%.2fx the bare parse; goal <= 2x)\n", select, select / bare);

  // The nesting bound: its pass over the page (made by every parse of the document layer and by
  // the portal client for each page it reads), and pages refused whole by it.
  bool deep = false;
  const double scan = median_ms(runs, [&] { deep = platform::html::nests_deeper_than(page); });
  std::printf("nesting pre-scan:                 %8.3f ms (%.3fx the bare parse)%s\n", scan, scan / bare,
              deep ? " (refused!)" : "");
  // gumbo alone with the document layer's settings (no parse errors kept: each would copy the stack).
  GumboOptions quiet = kGumboDefaultOptions;
  quiet.max_errors = 0;
  auto bare_of = [&](const std::string& p, int n) {
    return median_ms(n, [&] {
      GumboOutput* out = gumbo_parse_with_options(&quiet, p.data(), p.size());
      gumbo_destroy_output(&quiet, out);
    });
  };
  auto refused_ms = [&](const std::string& p) {
    return median_ms(runs, [&] {
      auto d = platform::html::Document::parse(p);
      sink = sink + d.refusal().size();
    });
  };
  std::string divs;
  while (divs.size() < 1024 * 1024) divs += "<div>";
  // gumbo alone takes minutes on the whole page (its time grows with the square of the depth): it is
  // timed on the first 64 and 128 KB.
  std::printf("1 MB of nested <div>, refused:    %8.3f ms (Document::parse; gumbo alone: %.0f ms on 64 KB of it, "
              "%.0f ms on 128 KB)\n",
              refused_ms(divs), bare_of(divs.substr(0, 64 * 1024), 3), bare_of(divs.substr(0, 128 * 1024), 1));
  std::string late;
  while (late.size() < 1024 * 1024) late += "<div><span>x</span></div>";
  for (std::size_t i = 0; i <= platform::html::kMaxNesting; ++i) late += "<div>";
  std::printf("1 MB refused at its end:          %8.3f ms (Document::parse; gumbo alone: %.2f ms)\n", refused_ms(late),
              bare_of(late, 5));
  // The slowest kind of page let through: the deepest nesting allowed, then end tags that make the
  // tree builder walk all of it.
  std::string worst;
  for (std::size_t i = 1; i < platform::html::kMaxNesting; ++i) worst += "<div>";
  while (worst.size() < 1024 * 1024) worst += "</p>";
  std::printf("1 MB at the limit, then </p>s:    %8.2f ms (Document::parse; gumbo alone: %.2f ms)\n",
              median_ms(5, [&] { sink = sink + platform::html::Document::parse(worst).refusal().size(); }),
              bare_of(worst, 5));

  // One login round (GET form, POST, redirects) against the fake portal; our own CPU time is the
  // calling thread's, which excludes the server's threads.
  test_support::FakePortal portal;
  auto created = zavuzu::ZavuzuClient::create(portal.base());
  auto& client = std::get<zavuzu::ZavuzuClient>(created);
  const zavuzu::ZavuzuCredentials creds{"ana.sequeira", "s3gredo"};
  (void)client.login(creds);  // warm up
  std::vector<double> cpu, wall;
  for (int r = 0; r < 50; ++r) {
    double c0 = thread_cpu_ms();
    auto w0 = std::chrono::steady_clock::now();
    auto ok = client.login(creds);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    cpu.push_back(thread_cpu_ms() - c0);
    if (!ok) {
      std::printf("login failed: %s\n", ok.error().message.c_str());
      return 1;
    }
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("login round, our CPU time:        %8.2f ms median (goal < 20 ms); wall %.2f ms incl. server\n",
              cpu[cpu.size() / 2], wall[wall.size() / 2]);
  print_case_latency();
  return sink == 0xFFFFFFFF;
}
