// Prints the e-mail store's figures: parsing throughput against GMime's bare parse of the same
// bytes, the storing of one synchronisation batch, and the listing of a large cached mailbox.
//
//   email_bench [corpus folder] [scratch folder]

#include <gmime/gmime.h>
#include <gumbo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/email/cache.h"
#include "src/email/fetched.h"
#include "src/email/parse.h"
#include "src/email/sync.h"
#include "bench/email/bench_mail.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// GMime's parse alone: bytes to a message tree, nothing read from it.
bool bare_parse(const std::string& raw) {
  // The memory stream takes a copy of the bytes, so the bare time includes that copy.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  bool ok = message != nullptr;
  // The parser holds its own reference to the stream, so each object made here is released once; a
  // failed parse leaves no message to release.
  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return ok;
}

// Throughput over all rounds of a measurement, with a megabyte counted as 1,000,000 bytes.
struct Rate {
  double messages_per_second;
  double mb_per_second;
};

/// Times `ours` and `bare` over the messages in alternating rounds for at least `min_seconds`,
/// so that a change in the machine's load touches both alike.
template <class A, class B>
std::pair<Rate, Rate> measure(const std::vector<std::string>& messages, double min_seconds, A&& ours, B&& bare) {
  std::size_t bytes_per_round = 0;
  for (const auto& m : messages) bytes_per_round += m.size();
  std::size_t rounds = 0;
  double ours_seconds = 0;
  double bare_seconds = 0;
  auto start = Clock::now();
  // The test comes last, so at least one round runs, and a round is never cut short. Both sides
  // therefore handle the same messages equally often, and the time actually spent can exceed
  // min_seconds.
  do {
    auto t = Clock::now();
    for (const auto& m : messages) ours(m);
    ours_seconds += seconds_since(t);
    t = Clock::now();
    for (const auto& m : messages) bare(m);
    bare_seconds += seconds_since(t);
    ++rounds;
  } while (seconds_since(start) < min_seconds);
  // Both sides share the same counts and differ only in seconds: 10 rounds of 20 messages in 2 s
  // give 100 messages per second.
  auto rate = [&](double seconds) {
    return Rate{static_cast<double>(rounds * messages.size()) / seconds,
                static_cast<double>(rounds * bytes_per_round) / seconds / 1e6};
  };
  return {rate(ours_seconds), rate(bare_seconds)};
}

// Takes the .eml files lying directly in the folder, not those in subfolders, in whatever order
// the file system lists them. A folder that cannot be opened throws, and nothing here catches
// that.
std::vector<std::string> read_corpus(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".eml") continue;
    // Binary mode keeps line ends as they are on disk, so the sizes counted are those of the real
    // messages.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

// The ratio compares speeds, not times: 0.5 means that the full parse takes twice as long as GMime
// alone.
void print_parse(const char* label, const std::vector<std::string>& messages) {
  auto [ours, bare] = measure(
      messages, 3.0, [](const std::string& m) { (void)email::parse::parse_message(m); },
      [](const std::string& m) { (void)bare_parse(m); });
  std::printf("parse %-22s ours %10.0f msg/s %8.1f MB/s | GMime bare %10.0f msg/s %8.1f MB/s | ratio %.2fx (goal >= 0.5x)\n",
              label, ours.messages_per_second, ours.mb_per_second, bare.messages_per_second, bare.mb_per_second,
              ours.messages_per_second / bare.messages_per_second);
}

/// The HTML-to-text rendering of a body beside gumbo's bare parse of the same text.
void print_html_text(const char* label, const std::string& html) {
  // The braces make a list of one text, so messages per second means renderings per second, and
  // 1e3 divided by it is the milliseconds of one: 50 per second is 20 ms.
  auto [ours, bare] = measure(
      {html}, 1.0, [](const std::string& h) { (void)email::parse::html_to_text(h); },
      [](const std::string& h) {
        // A copy, because the defaults are constant and one field changes.
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;  // as platform/html parses
        GumboOutput* output = gumbo_parse_with_options(&options, h.data(), h.size());
        // The tree must be freed with the options it was made with, as they name the deallocator.
        // The freeing counts in the bare time.
        gumbo_destroy_output(&options, output);
      });
  std::printf("html to text %-17s ours %8.1f ms | gumbo bare parse %8.1f ms | ratio %.2fx\n", label,
              1e3 / ours.messages_per_second, 1e3 / bare.messages_per_second,
              ours.messages_per_second / bare.messages_per_second);
}

}  // namespace

// Runs three independent parts in turn: parsing, storing one batch, and listing a large mailbox.
// GMime must be initialised before its first use, so that call comes ahead of everything else. The
// two database parts each work on their own file in the scratch folder.
int main(int argc, char** argv) {
  g_mime_init();
  const fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path(QUENDRA_SOURCE_DIR) / "tests/fixtures/mail";
  // The process id in the default name keeps two runs at the same time out of each other's files.
  const fs::path scratch = argc > 2 ? fs::path(argv[2])
                                    : fs::temp_directory_path() / ("quendra-email-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // A fixed seed gives the same attachment bytes on each run, so figures from different runs
  // compare like with like.
  std::mt19937_64 rng(42);

  // ---- parsing ----
  auto messages = read_corpus(corpus);
  std::printf("corpus: %zu messages from %s\n", messages.size(), corpus.c_str());
  print_parse("corpus", messages);
  // The attachments hold 15 MiB. Base64 adds a third and the line ends two bytes per 76, which
  // makes about 21.5 million bytes.
  const std::string big = bench_mail::message_with_attachments(0, {5u << 20, 5u << 20, 4u << 20, 1u << 20}, rng);
  std::printf("large message: %.1f MB with 4 attachments\n", static_cast<double>(big.size()) / 1e6);
  print_parse("20 MB with attachments", {big});
  {
    std::string mail_html = "<html><head><style>p{margin:0}</style></head><body>";
    // Stops at the first length of 1 MiB or more, so the text overshoots by less than one table.
    while (mail_html.size() < (1u << 20)) {
      mail_html += "<table><tr><td><p class=MsoNormal><span style='font-size:11pt'>Fica V. Ex.<sup>a</sup> notificada "
                   "da decis&atilde;o&nbsp;proferida.</span><o:p></o:p></p></td><td>1.234,56&nbsp;&euro;</td></tr>"
                   "</table>\r\n";
    }
    print_html_text("1 MB of mail HTML", mail_html);
    // Here each character could begin an HTML character reference and none does, which puts the
    // whole load on that one check.
    print_html_text("1 MB of '&'", std::string(1u << 20, '&'));
  }

  // ---- storing one synchronisation batch ----
  {
    const fs::path file = scratch / "batch.sqlite";
    // A file left from an earlier run would add its rows to the measurement; removing one that
    // does not exist is no error.
    fs::remove(file);
    auto db = email::cache::open(file.string());
    if (!db.ok()) {
      std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
      return 1;
    }
    std::vector<email::imap::FetchedMail> batch;
    std::size_t batch_bytes = 0;
    // Messages are built and parsed before the clock starts, so the figure covers storing alone.
    for (int i = 0; i < 40; ++i) {
      email::imap::FetchedMail m;
      // The ids run from 1000 to 1039, the same two numbers that go to store_imap with the folder.
      m.provider_message_id = std::to_string(1000 + i);
      m.folder = "INBOX";
      // Two attachments per message give the 80 that the printed line names; that number is fixed
      // text, like the 40.
      m.raw = bench_mail::message_with_attachments(i, {120u << 10, 30u << 10}, rng);
      m.parsed = *email::parse::parse_message(m.raw);
      // The size has to be read before the message is moved into the batch.
      batch_bytes += m.raw.size();
      batch.push_back(std::move(m));
    }
    auto start = Clock::now();
    auto stored = email::sync::store_imap(*db, "acc", batch, {{"INBOX", {1, 1039, 1000, std::nullopt}}});
    double elapsed = seconds_since(start);
    if (!stored.ok()) std::fprintf(stderr, "store failed: %s\n", stored.error().c_str());
    std::printf("store one batch: 40 messages, 80 attachments, %.1f MB in %.3f s (goal < 1 s)\n",
                static_cast<double>(batch_bytes) / 1e6, elapsed);
  }

  // ---- listing a large cached mailbox ----
  {
    const fs::path file = scratch / "list.sqlite";
    fs::remove(file);
    auto db = email::cache::open(file.string());
    const int count = 100000;
    // Filling is set-up, not measured: one transaction keeps it short.
    (void)db->exec("BEGIN");
    const std::string raw(10 * 1024, 'r');
    for (int i = 0; i < count; ++i) {
      email::cache::NewMessage m;
      m.account_id = "acc";
      m.provider_message_id = std::to_string(i);
      // One message in five goes to Archive: 20000 there and 80000 in INBOX.
      m.folder = i % 5 == 0 ? "Archive" : "INBOX";
      m.message_id = "m" + std::to_string(i) + "@example.pt";
      m.sender = "sender" + std::to_string(i % 300) + "@example.pt";
      m.recipients = "ana@escritorio.example.pt";
      char date[32];
      // The remainders keep each date valid: years 2010 to 2024, and days up to 28, which every
      // month has. For i = 100 the text is 2020-05-17T04:40:00Z. Dates do not rise steadily with
      // i, so insertion order is not date order.
      std::snprintf(date, sizeof date, "20%02d-%02d-%02dT%02d:%02d:00Z", 10 + i % 15, 1 + i % 12, 1 + i % 28, i % 24,
                    i % 60);
      m.sent_at = std::string(date);
      m.subject = "Notificacao do processo " + std::to_string(i) + "/24";
      m.body_text = std::string(1500, 'b');
      m.raw = raw;
      // A plain insert: the candidates query of the upsert would make the set-up quadratic.
      auto stmt = db->prepare(
          "INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
          "subject, body_text, raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      (void)stmt->bind_text(1, std::string_view(m.account_id));
      (void)stmt->bind_text(2, std::string_view(m.provider_message_id));
      (void)stmt->bind_text(3, std::string_view(m.folder));
      (void)stmt->bind_text(4, m.message_id);
      (void)stmt->bind_text(5, std::string_view(m.sender));
      (void)stmt->bind_text(6, std::string_view(m.recipients));
      (void)stmt->bind_text(7, m.sent_at);
      (void)stmt->bind_text(8, std::string_view(m.subject));
      (void)stmt->bind_text(9, std::string_view(m.body_text));
      (void)stmt->bind_blob(10, m.raw);
      (void)stmt->run();
    }
    (void)db->exec("COMMIT");
    // Each round prints its own line instead of a mean, so a slower first pass over a cold cache
    // stays visible.
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      auto rows = email::cache::list_messages(*db, "acc", std::nullopt);
      // Taken before any JSON is built. The total below runs from the same start, so it contains
      // the query time as well as the conversion and the dump.
      double query = seconds_since(start);
      framework::Json out = framework::Json::array();
      for (const auto& row : *rows) out.push_back(email::cache::to_json(row));
      std::string text = out.dump();
      double total = seconds_since(start);
      std::printf("list %zu messages (10 KB raw each): query %.3f s, with JSON answer %.3f s (%.1f MB) (goal < 0.3 s)\n",
                  rows->size(), query, total, static_cast<double>(text.size()) / 1e6);
    }
  }
  fs::remove_all(scratch);
  return 0;
}
