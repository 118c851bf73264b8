// Prints the figures of IMAP synchronisation against a local dovecot: the first synchronisation of
// a 2,000-message folder in back-to-back runs of 40 through the email_sync command, beside two
// baselines measured here too (the same messages in one UID FETCH 1:* over one TLS connection, and
// the same messages parsed and written through the storing step directly); the peak resident
// memory of each run; a 25 MB message's memory; and a 100 MB message.
//
//   mailbox_bench [messages]   (2000 by default)

#include <keyutils.h>
#include <sys/resource.h>
#include <unistd.h>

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

/// IMAP options of the benchmark: the test CA trusted.
email::imap::Options bench_imap_options() {
  email::imap::Options o;
  o.extra_ca_file = test_support::test_ca_file();
  return o;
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
  app::Outcome commit_imap(const std::string& host, const std::string& folder) {
    return call("email_commit_mailbox", {std::monostate{}, std::monostate{}, std::string("imap"), kUser, host, kUser,
                                         kPassword, std::monostate{}, std::vector<std::string>{folder}});
  }
  const fs::path& home() const { return home_->root(); }

 private:
  std::optional<test_support::TemporaryHome> home_;
  std::optional<test_support::EmailApp> email_;
};

std::string account_of(Harness& h, const std::string& host, const std::string& folder) {
  auto status = h.commit_imap(host, folder);
  if (!status.ok()) {
    std::fprintf(stderr, "commit failed: %s\n", status.error().c_str());
    std::exit(1);
  }
  return (*status)["id"];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (keyctl_join_session_keyring(nullptr) < 0) return 1;
  platform::secret_store::use_session_keyring_only(true);

  test_support::Dovecot server({{kUser, kPassword, {"Corpus", "Grande", "Enorme"}}});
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
  const std::string account = account_of(ours, server.host_text(), "Corpus");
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
  double store_s = 0;
  {
    Harness bare;
    bare.begin("quendra-mailbox-bench-store");
    auto db = email::cache::open((bare.home() / "email.sqlite").string());
    if (!db.ok()) return 1;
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
    store_s = seconds_since(t);
    bare.end();
  }

  std::printf("sync %d messages in %d runs of 40: ours %.2f s (%.0f msg/s) | one UID FETCH 1:* %.2f s (%.1f MB) + "
              "parse and store %.2f s = %.2f s (%.0f msg/s) | ratio %.2fx (goal <= 1.5x)\n",
              count, runs, ours_s, count / ours_s, fetch_s, fetched_bytes / 1e6, store_s, fetch_s + store_s,
              count / (fetch_s + store_s), ours_s / (fetch_s + store_s));
  std::printf("peak resident memory per run: first %.1f MiB, last %.1f MiB, highest %.1f MiB | last/first %.2f "
              "(goal <= 1.10)\n",
              run_peaks.front(), run_peaks.back(), *std::max_element(run_peaks.begin(), run_peaks.end()),
              run_peaks.back() / run_peaks.front());

  // One large message at a time, each in a folder of its own.
  for (const auto& [folder, mb] : std::vector<std::pair<std::string, std::size_t>>{{"Grande", 25}, {"Enorme", 100}}) {
    const std::string big = bench_mail::message_with_attachments(0, {(mb << 20) * 3 / 4 - (8u << 10)}, rng);
    server.deliver(kUser, folder, big, 1700000000);
    Harness h;
    h.begin("quendra-mailbox-bench-" + folder);
    const std::string id = account_of(h, server.host_text(), folder);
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
