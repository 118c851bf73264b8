// Prints the figures of IMAP synchronisation against a local dovecot: the first synchronisation of
// a 2,000-message folder in back-to-back runs of 40 through the email_sync command, beside two
// baselines measured here too (the same messages in one UID FETCH 1:* over one TLS connection, and
// the same messages parsed and written through the storing step directly); the peak resident
// memory of each run; the same first synchronisation into a cache that already holds 10,000
// vanished messages of the account; the runs until one new INBOX message is cached while a
// 3,000-message folder listed before the INBOX is being backfilled; a 25 MB message's memory; and
// a 100 MB message.
//
//   mailbox_bench [messages]   (2000 by default)

#include <keyutils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/email/bench_mail.h"
#include "src/email/cache.h"
#include "src/email/imap.h"
#include "src/email/imap_sync.h"
#include "src/email/parse.h"
#include "src/email/sync.h"
#include "tests/email/dovecot_fixture.h"
#include "tests/support/email_app.h"
#include "tests/support/test_ca.h"
#include "platform/secret_store/secret_store.h"
#include "src/email/commands.h"
#include "src/email/mailbox_commands.h"
#include "src/email/state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUser = "bench@escritorio.example.pt";
const std::string kPassword = "bench-pass";
/// The big folder of the new-mail figure. The test server lists its folders in the order of their
/// directories and the INBOX last, so this one comes before the INBOX; the figure prints the order met.
const std::string kBacklogFolder = "Arquivo";

/// IMAP options of the benchmark: the test CA trusted.
email::imap::Options bench_imap_options() {
  email::imap::Options o;
  o.extra_ca_file = test_support::test_ca_file();
  return o;
}

/// The folder ids in the order the server lists them.
std::string listing_order(const std::string& host) {
  std::string names;
  auto listed = email::imap::list_folder_choices(host, kUser, kPassword, bench_imap_options());
  if (!listed.ok()) return "(LIST failed: " + listed.error() + ")";
  for (const auto& f : *listed) names += (names.empty() ? "" : ", ") + f.id;
  return names;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A memory figure of /proc/self/status ("VmHWM", the peak since the last reset, or "VmRSS"), in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
double peak_mib() { return status_mib("VmHWM"); }
double resident_mib() { return status_mib("VmRSS"); }
/// Starts a new peak measurement from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// A headless application with the e-mail commands over a fresh home of its own.
class Harness {
 public:
  void begin(const std::string& prefix) {
    home_.emplace(prefix);
    email_.emplace();
    email::commands::install_mailbox_commands(email_->handlers, bench_imap_options());
  }
  void end() {
    email_.reset();
    home_.reset();
  }
  app::Outcome call(const std::string& name, std::vector<app::ArgValue> args) { return email_->call(name, std::move(args)); }
  app::Outcome sync(const std::string& account) { return call("email_sync", {account}); }
  app::Outcome commit_imap(const std::string& host, const std::vector<std::string>& folders) {
    return call("email_commit_mailbox", {std::monostate{}, std::monostate{}, std::string("imap"), kUser, host, kUser,
                                         kPassword, std::monostate{}, folders});
  }
  const fs::path& home() const { return home_->root(); }
  /// The application's own cache file (under $XDG_DATA_HOME), once a command has created it.
  fs::path app_cache() const {
    const fs::path path = home_->root() / "data" / "tech.ostvik.quendra" / "email.sqlite";
    if (!fs::exists(path)) {
      std::fprintf(stderr, "no cache file at %s\n", path.c_str());
      std::exit(1);
    }
    return path;
  }

 private:
  std::optional<test_support::TemporaryHome> home_;
  std::optional<test_support::EmailApp> email_;
};

std::string account_of(Harness& h, const std::string& host, const std::vector<std::string>& folders) {
  auto status = h.commit_imap(host, folders);
  if (!status.ok()) {
    std::fprintf(stderr, "commit failed: %s\n", status.error().c_str());
    std::exit(1);
  }
  return (*status)["id"];
}

/// Stores `count` vanished messages of the account (none of them the benchmark corpus's), as a
/// mailbox that has seen much mail deleted holds them.
bool store_vanished(email::cache::Connection& db, const std::string& account, int count) {
  auto insert = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
      "subject, body_text, raw, vanished, folder_id) SELECT ?1, 'Antigo:1:' || i, 'Antigo', "
      "'<antigo-' || i || '@tribunal.example.pt>', 'Tribunal <secretaria@tribunal.example.pt>', "
      "'ana@escritorio.example.pt', '2023-01-01T00:00:00Z', 'Antigo ' || i, '', x'', 1, 'Antigo' FROM n");
  if (insert.ok() && insert->bind_text(1, std::string_view(account)).ok() && insert->bind_int64(2, count).ok() &&
      insert->run().ok())
    return true;
  std::fprintf(stderr, "could not store the vanished messages\n");
  return false;
}

/// Parses the corpus and writes it through the storing step, 40 at a time, into a fresh cache that
/// holds `vanished` vanished messages of the account first; the seconds of the parsing and storing.
double parse_and_store(const std::vector<std::string>& corpus, int vanished) {
  Harness bare;
  bare.begin("quendra-mailbox-bench-store");
  auto db = email::cache::open((bare.home() / "email.sqlite").string());
  if (!db.ok() || (vanished > 0 && !store_vanished(*db, "bench", vanished))) std::exit(1);
  const auto t = Clock::now();
  for (std::size_t i = 0; i < corpus.size(); i += 40) {
    std::vector<email::imap::FetchedMail> batch;
    for (std::size_t k = i; k < std::min(corpus.size(), i + 40); ++k) {
      auto parsed = email::parse::parse_message(corpus[k]);
      batch.push_back({email::imap::message_id(1, static_cast<std::int64_t>(k + 1), "Corpus"), "Corpus",
                       std::move(*parsed), corpus[k]});
    }
    (void)email::sync::store_imap(*db, "bench", batch, {{"Corpus", email::cache::FolderState{1, 1, 1, std::nullopt}}});
  }
  const double took = seconds_since(t);
  bare.end();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (keyctl_join_session_keyring(nullptr) < 0) return 1;
  platform::secret_store::use_session_keyring_only(true);

  test_support::Dovecot server({{kUser, kPassword, {"Corpus", "Grande", "Enorme", kBacklogFolder}}});
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::size_t> size_kb(20, 200);
  std::vector<std::string> corpus;
  std::size_t corpus_bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t target = size_kb(rng) << 10;
    const std::size_t attachments = target > (8u << 10) ? (target - (6u << 10)) * 3 / 4 : 1024;
    corpus.push_back(bench_mail::message_with_attachments(i, {attachments * 2 / 3, attachments / 3}, rng));
    corpus_bytes += corpus.back().size();
    server.deliver(kUser, "Corpus", corpus.back(), 1700000000 + i);
  }
  std::printf("corpus: %d messages, %.1f MB, %d attachments\n", count, corpus_bytes / 1e6, 2 * count);

  // Ours: back-to-back runs of 40 through the command, until the folder is done.
  Harness ours;
  ours.begin("quendra-mailbox-bench");
  const std::string account = account_of(ours, server.host_text(), {"Corpus"});
  std::vector<double> run_peaks;
  const int runs = (count + 39) / 40;
  const auto started = Clock::now();
  for (int run = 0; run < runs; ++run) {
    reset_peak();
    auto done = ours.sync(account);
    run_peaks.push_back(peak_mib());
    if (!done.ok()) {
      std::fprintf(stderr, "run %d failed: %s\n", run, done.error().c_str());
      return 1;
    }
  }
  const double ours_s = seconds_since(started);
  auto listed = ours.call("email_list_messages", {account, std::string("Corpus")});
  if (!listed.ok() || static_cast<int>(listed->size()) != count) {
    std::fprintf(stderr, "the runs cached %zu of %d messages\n", listed.ok() ? listed->size() : 0, count);
    return 1;
  }

  // Baseline 1: the same messages in one UID FETCH 1:* over one TLS connection.
  double fetch_s = 0;
  std::size_t fetched_bytes = 0;
  {
    const auto t = Clock::now();
    auto session = email::imap::connect(server.host_text(), kUser, kPassword, bench_imap_options());
    if (!session.ok()) return 1;
    auto select = session->send("SELECT \"Corpus\"");
    (void)session->complete(*select);
    auto tag = session->send("UID FETCH 1:* BODY.PEEK[]");
    for (;;) {
      auto r = session->read();
      if (!r.ok()) return 1;
      if (r->kind == email::imap::ResponseKind::Tagged && r->tag == *tag) break;
      auto data = email::imap::parse_fetch(std::move(*r));
      if (data && data->body) fetched_bytes += data->body->size();
    }
    fetch_s = seconds_since(t);
    session->close();
  }

  // Baseline 2: parse and store the same messages through the storing step, 40 at a time.
  const double store_s = parse_and_store(corpus, 0);

  std::printf("sync %d messages in %d runs of 40: ours %.2f s (%.0f msg/s) | one UID FETCH 1:* %.2f s (%.1f MB) + "
              "parse and store %.2f s = %.2f s (%.0f msg/s) | ratio %.2fx (goal <= 1.5x)\n",
              count, runs, ours_s, count / ours_s, fetch_s, fetched_bytes / 1e6, store_s, fetch_s + store_s,
              count / (fetch_s + store_s), ours_s / (fetch_s + store_s));
  std::printf("peak resident memory per run: first %.1f MiB, last %.1f MiB, highest %.1f MiB | last/first %.2f "
              "(goal <= 1.10)\n",
              run_peaks.front(), run_peaks.back(), *std::max_element(run_peaks.begin(), run_peaks.end()),
              run_peaks.back() / run_peaks.front());

  // The same first synchronisation into a cache that already holds 10,000 vanished messages of the
  // account (none of them the corpus's), against the same baselines.
  {
    constexpr int kVanished = 10000;
    Harness h;
    h.begin("quendra-mailbox-bench-vanished");
    const std::string id = account_of(h, server.host_text(), {"Corpus"});
    {
      auto db = email::cache::open(h.app_cache().string());
      if (!db.ok()) return 1;
      if (!store_vanished(*db, id, kVanished)) return 1;
    }
    const auto t = Clock::now();
    for (int run = 0; run < runs; ++run) {
      auto done = h.sync(id);
      if (!done.ok()) {
        std::fprintf(stderr, "run %d failed: %s\n", run, done.error().c_str());
        return 1;
      }
    }
    const double took = seconds_since(t);
    auto listed = h.call("email_list_messages", {id, std::string("Corpus")});
    const std::size_t cached = listed.ok() ? listed->size() : 0;
    std::printf("the same with %d vanished messages of the account stored before: ours %.2f s (%.0f msg/s, %zu of %d "
                "cached) | baselines as above %.2f s | ratio %.2fx (goal <= 1.5x)\n",
                kVanished, took, count / took, cached, count, fetch_s + store_s, took / (fetch_s + store_s));
    // The storing step alone, over none and over those vanished messages in turn, the best of two
    // each, so that a burst of other work on the machine does not decide the comparison.
    double over_none = 1e9, over_vanished = 1e9;
    for (int round = 0; round < 2; ++round) {
      over_none = std::min(over_none, parse_and_store(corpus, 0));
      over_vanished = std::min(over_vanished, parse_and_store(corpus, kVanished));
    }
    std::printf("  the storing step alone over those %d vanished messages: %.2f s, against %.2f s over none (%.2fx; "
                "best of two each)\n",
                kVanished, over_vanished, over_none, over_vanished / over_none);
    h.end();
  }

  // New mail while a big folder listed before the INBOX is being backfilled: runs of 40 take the
  // folder's older mail; one message delivered to the INBOX meanwhile should be cached by the next run.
  {
    constexpr int kBacklog = 3000;
    constexpr int kBeforeDelivery = 3;  // runs into the backfill before the new message arrives
    for (int i = 0; i < kBacklog; ++i)
      server.deliver(kUser, kBacklogFolder, bench_mail::short_message(i, "arquivo"), 1600000000 + i);
    server.deliver(kUser, "", bench_mail::short_message(0, "caixa"), 1700000000);
    Harness h;
    h.begin("quendra-mailbox-bench-newmail");
    const std::string id = account_of(h, server.host_text(), {"INBOX", kBacklogFolder});
    auto cached_in = [&](const std::string& folder) {
      auto listed = h.call("email_list_messages", {id, folder});
      return listed.ok() ? static_cast<int>(listed->size()) : -1;
    };
    for (int run = 0; run < kBeforeDelivery; ++run) (void)h.sync(id);
    const int inbox_before = cached_in("INBOX");
    server.deliver(kUser, "", bench_mail::short_message(1, "caixa"), 1700000001);
    const int backlog_left = kBacklog - cached_in(kBacklogFolder);
    int runs_until = 0;
    while (runs_until < 200 && cached_in("INBOX") <= inbox_before) {
      auto done = h.sync(id);
      ++runs_until;
      if (!done.ok()) {
        std::fprintf(stderr, "run failed: %s\n", done.error().c_str());
        return 1;
      }
    }
    const int backlog_runs = (backlog_left + 39) / 40;
    const std::string order = listing_order(server.host_text());
    const bool before_inbox = order.find(kBacklogFolder) < order.find("INBOX");
    std::printf("one new INBOX message while %d of a %d-message folder are still to be backfilled (listed %s the INBOX: %s): "
                "cached after %d run(s) | the backlog ahead of it in listing order takes %d run(s) of 40 | ratio %.3f "
                "(goal: 1 run)\n",
                backlog_left, kBacklog, before_inbox ? "before" : "AFTER", order.c_str(), runs_until, backlog_runs,
                static_cast<double>(runs_until) / backlog_runs);
    h.end();
  }

  // One large message at a time, each in a folder of its own.
  for (const auto& [folder, mb] : std::vector<std::pair<std::string, std::size_t>>{{"Grande", 25}, {"Enorme", 100}}) {
    const std::string big = bench_mail::message_with_attachments(0, {(mb << 20) * 3 / 4 - (8u << 10)}, rng);
    server.deliver(kUser, folder, big, 1700000000);
    Harness h;
    h.begin("quendra-mailbox-bench-" + folder);
    const std::string id = account_of(h, server.host_text(), {folder});
    const double before = resident_mib();
    reset_peak();
    const auto t = Clock::now();
    auto done = h.sync(id);
    const double took = seconds_since(t);
    const double peak = peak_mib();
    auto listed = h.call("email_list_messages", {id, folder});
    const bool stored = done.ok() && listed.ok() && listed->size() == 1;
    std::printf("one %.1f MB message: %s in %.2f s | memory above the start %.1f MiB = %.2fx its size (goal < 4x)\n",
                big.size() / 1e6, stored ? "synchronised" : ("FAILED: " + (done.ok() ? std::string("not listed") : done.error())).c_str(),
                took, peak - before, (peak - before) * (1 << 20) / static_cast<double>(big.size()));
    h.end();
  }
  ours.end();
  return 0;
}
