// Prints, for each portal page reader, its time on pages built in the shapes that hostile or broken
// pages take (deep nesting, many look-ups, long runs of blanks), beside gumbo's bare parse of the
// same page and the ratio. Usage: zavuzu_readers_bench [page bytes] (default 1 MiB).
#include <gumbo.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/nesting.h"
#include "src/zavuzu/detail.h"
#include "src/zavuzu/historico.h"
#include "src/zavuzu/notifications.h"
#include "src/zavuzu/parties.h"
#include "src/zavuzu/processos.h"

namespace {

/// `head`, then `unit(i)` for i = 0, 1, ... until the page holds `size` bytes, then `tail`.
std::string build(std::size_t size, const std::string& head, const std::function<std::string(std::size_t)>& unit,
                  const std::string& tail = "") {
  std::string p = head;
  for (std::size_t i = 0; p.size() + tail.size() < size; ++i) p += unit(i);
  return p + tail;
}

/// `head`, then groups of `depth` units each opening one element, each group closed by `depth`
/// `close` tags, until the page holds `size` bytes: as deep as the document layer lets a page nest.
std::string nested(std::size_t size, const std::string& head, const std::string& unit, const std::string& close,
                   std::size_t depth = platform::html::kMaxNesting - 8) {
  std::string p = head;
  while (p.size() < size) {
    for (std::size_t i = 0; i < depth; ++i) p += unit;
    for (std::size_t i = 0; i < depth; ++i) p += close;
  }
  return p;
}

/// The CPU time of the calling thread: other work on the machine does not count in it.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/// The best of `runs` timings of `fn` (the least disturbed by other work on the machine).
double best_ms(int runs, const std::function<void()>& fn) {
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const double start = thread_cpu_ms();
    fn();
    const double t = thread_cpu_ms() - start;
    if (r == 0 || t < best) best = t;
  }
  return best;
}

/// gumbo alone, with the settings the document layer uses (no parse errors kept).
double bare_parse_ms(const std::string& page, int runs) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return best_ms(runs, [&] {
    GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
    gumbo_destroy_output(&options, out);
  });
}

/// What a reader gave: the number of records and the bytes of their JSON forms.
using Outcome = std::pair<std::size_t, std::size_t>;

struct Shape {
  const char* reader;
  const char* shape;
  std::string page;
  /// Runs the reader alone (timed), then measures what it gave (not timed).
  std::function<Outcome(const std::string&, bool measure)> read;
};

/// The number of records and the bytes of their JSON forms.
template <class Records>
Outcome outcome(const Records& records) {
  std::size_t bytes = 0;
  for (const auto& r : records) bytes += r.to_json().dump().size();
  return Outcome{records.size(), bytes};
}

/// A shape's reader from a function of the page that answers the records.
template <class Read>
std::function<Outcome(const std::string&, bool)> reader_of(Read read) {
  return [read](const std::string& page, bool measure) {
    auto records = read(page);
    return measure ? outcome(records) : Outcome{};
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024 * 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  namespace z = zavuzu;
  std::vector<Shape> shapes;

  auto historico = reader_of([](const std::string& page) { return z::historico::parse_historico_page(page).rows; });
  // Pages nested deeper than the document layer reads are refused; each hostile nesting is timed
  // as deep as it is let through, and refused whole in the table after.
  std::vector<Shape> refused;
  refused.push_back({"historico", "grid rows nested in cells",
                     build(size, "<table id=dgHist>", [](std::size_t) { return "<tr><td>1/1/2020<td>1<td>x<td>y<table>"; }),
                     historico});
  shapes.push_back({"historico", "grid rows nested 504 deep",
                    nested(size, "<table id=dgHist>", "<tr><td>1/1/2020<td>1<td>x<td>y<table>", "</table>"), historico});
  shapes.push_back({"historico", "flat grid of 7-cell rows",
                    build(size, "<table id=dgHist>",
                          [](std::size_t i) {
                            return "<tr><td>12/03/2024</td><td>" + std::to_string(1000 + i) +
                                   "</td><td><a href=\"javascript:open('DocHistoricoPopup.aspx?w=" + std::to_string(i) +
                                   "')\">Doc</a></td><td>Notificação</td><td>Tribunal</td><td>Ana</td><td>Autora</td></tr>\n";
                          },
                          "</table>"),
                    historico});

  auto party_detail = reader_of([](const std::string& page) { return z::parties::parse_party_detail(page).contacts; });
  refused.push_back({"parties (id.aspx)", "contact tables nested in cells",
                     build(size, "", [](std::size_t) { return "<table><tr><td><img src=x><td>v"; }), party_detail});
  shapes.push_back({"parties (id.aspx)", "contact tables nested 504 deep",
                    nested(size, "", "<table><tr><td><img src=x><td>v", "</table>"), party_detail});
  auto tree = reader_of([](const std::string& page) { return z::parties::parse_intervenientes_tree(page); });
  refused.push_back({"parties (i.aspx)", "dependants nested in items",
                     build(size, "<ul id=interv>",
                           [](std::size_t i) {
                             return "<li><span class=interv id=p" + std::to_string(i) + "><b>Autor:</b> Ana</span><ul id=dependentes>";
                           }),
                     tree});
  shapes.push_back({"parties (i.aspx)", "dependants nested 504 deep",
                    nested(size, "<ul id=interv>", "<li><span class=interv id=p><b>Autor:</b> Ana</span><ul id=dependentes>",
                           "</ul>"),
                    tree});

  auto notif = reader_of([](const std::string& page) { return z::notifications::parse_notifications_grid(page); });
  shapes.push_back({"notifications", "rows without companions",
                    build(size, "", [](std::size_t i) { return "<span id=p" + std::to_string(i) + "_IdDoc>1</span>"; }),
                    notif});
  shapes.push_back({"notifications", "full grid rows",
                    build(size, "<table>",
                          [](std::size_t i) {
                            const std::string p = "<span id=g_r" + std::to_string(i);
                            return "<tr><td>" + p + "_lblOrigem>Tribunal</span></td><td>" + p +
                                   "_DataElaboracao>01-02-2024</span></td><td>" + p + "_NomeActo>Notificação</span></td><td>" +
                                   p + "_NomeTribunal>Lisboa</span></td><td>" + p +
                                   "_DescricaoUnidadeOrganica>Juízo</span></td><td></td><td>1234/20.0T8LSB</td><td>" + p +
                                   "_DescricaoEspecie>Comum</span></td><td>" + p + "_IdDoc>" + std::to_string(5000 + i) +
                                   "</span></td></tr>\n";
                          },
                          "</table>"),
                    notif});

  auto spans = reader_of([](const std::string& page) {
    std::vector<z::processos::ProcessRef> refs;
    for (auto& t : z::processos::parse_tree_spans(page, "court")) refs.push_back({t.id, "", t.text});
    return refs;
  });
  refused.push_back({"processos", "court spans nested",
                     build(size, "", [](std::size_t) { return "<span class=court id=a>x"; }), spans});
  shapes.push_back({"processos", "court spans nested 504 deep", nested(size, "", "<span class=court id=a>x", "</span>"),
                    spans});

  auto header = reader_of([](const std::string& page) {
    std::vector<z::detail::CaseHeader> headers;
    const auto reading = z::detail::parse_case_header(page);
    if (const auto* h = std::get_if<z::detail::CaseHeader>(&reading)) headers.push_back(*h);
    return headers;
  });
  shapes.push_back({"detail", "value of blanks and digits",
                    build(size, "<span id=lblTribunal>Lisboa</span><span id=lblVal>", [](std::size_t) { return "1 "; },
                          "</span>"),
                    header});

  std::printf("CPU time of this thread, best of %d runs each, the parse and the reader taking turns;\n"
              "parse = gumbo alone (parse and free, no errors kept, as the document layer does);\n"
              "reader = the whole reader, its own parse included.\n",
              runs);
  std::printf("%-18s %-32s %9s %10s %10s %10s %7s %9s %11s\n", "reader", "shape", "bytes", "parse ms", "reader ms",
              "beyond ms", "ratio", "records", "JSON bytes");
  for (const auto& s : shapes) {
    double parse = 0, reader = 0;
    for (int r = 0; r < runs; ++r) {
      const double p = bare_parse_ms(s.page, 1);
      const double t = best_ms(1, [&] { s.read(s.page, false); });
      parse = r == 0 ? p : std::min(parse, p);
      reader = r == 0 ? t : std::min(reader, t);
    }
    const Outcome out = s.read(s.page, true);
    std::printf("%-18s %-32s %9zu %10.2f %10.2f %10.2f %7.2f %9zu %11zu\n", s.reader, s.shape, s.page.size(), parse,
                reader, reader - parse, reader / parse, out.first, out.second);
  }
  // gumbo's time grows with the square of the depth of nested lists, so on the list page the
  // reader's own share drowns in the parse's variance: the walk is timed alone too.
  for (const auto& s : shapes) {
    if (std::string_view(s.shape) != "dependants nested 504 deep") continue;
    const auto doc = platform::html::Document::parse(s.page);
    std::size_t parties = 0;
    const double walk = best_ms(runs, [&] {
      std::vector<z::parties::TreeParty> out;
      if (auto list = doc.select_first("ul#interv")) z::parties::walk_interv_list(list, std::nullopt, out);
      parties = out.size();
    });
    std::printf("%-18s %-32s %9zu: the walk alone, on the parsed page: %.2f ms (%zu parties)\n", s.reader, s.shape,
                s.page.size(), walk, parties);
  }

  // The fully nested pages: each reader's whole time (the nesting pass refuses the page before
  // gumbo runs), beside gumbo alone on the page's first 64 KB (on the whole page it takes seconds
  // to minutes, growing with the square of the depth).
  std::printf("\nrefused pages: the reader's whole time beside gumbo alone on the first 64 KB of the page\n");
  std::printf("%-18s %-32s %9s %12s %14s %9s\n", "reader", "shape", "bytes", "reader ms", "gumbo 64K ms", "records");
  for (const auto& s : refused) {
    const double reader = best_ms(runs, [&] { s.read(s.page, false); });
    const double parse = bare_parse_ms(s.page.substr(0, 64 * 1024), 1);
    std::printf("%-18s %-32s %9zu %12.3f %14.2f %9zu\n", s.reader, s.shape, s.page.size(), reader, parse,
                s.read(s.page, true).first);
  }
  return 0;
}
