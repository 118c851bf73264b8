/*
 * Reads the act history of a case and saves the documents behind one act. The walk fetches the
 * first grid page, parses its rows and posts that page's own form state back for the next one,
 * until a known reference, a last page or an error ends it. The download opens the pop-up and
 * steps through two nested lists: the outer loop picks an attachment, DownloadCtx picks each
 * document under it, and both replace the same current page. Each postback is built from the page
 * last received, so the requests depend on their order. Saved bytes end up in new files numbered
 * by a shared ordinal.
 */
#include "src/zavuzu/historico.h"

// Has to stand before pcre2.h, which needs it to map the unsuffixed function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/http/status.h"
#include "src/zavuzu/html.h"
#include "src/zavuzu/processos.h"

namespace zavuzu::historico {

namespace {

using platform::html::Node;

/// A compiled regular expression (UTF, Unicode classes); matching is safe from several threads.
class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // A pattern that does not compile leaves code_ null, and first_match then reports no match.
    // PCRE2_MATCH_INVALID_UTF lets a page with broken UTF-8 be searched instead of failing the
    // match; PCRE2_UCP widens \s to Unicode spaces such as the no-break space, and \d to non-ASCII
    // digits.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The destructor frees code_, so a copy would free the same pattern twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  /// The groups of the first match (group 0 the whole match; an unset group is empty); none without a match.
  std::optional<std::vector<std::string>> first_match(std::string_view subject) const {
    if (!code_) return std::nullopt;
    // The match data belongs to this call alone; the shared compiled pattern is only read, which
    // is what allows matching from several threads.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return std::nullopt;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    std::optional<std::vector<std::string>> out;
    // A positive rc is the highest matched group plus one; no match and errors are negative. The
    // groups in this file's patterns are all mandatory, so after a match callers may index them
    // without checking the size.
    if (rc > 0) {
      out.emplace();
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET)
          out->emplace_back();
        else
          out->emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// The token ends at a quote, an ampersand or a closing parenthesis:
// "DocHistoricoPopup.aspx?w=AB12&x=1" gives "AB12".
const Pattern& popup_pattern() {
  static const Pattern p(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");
  return p;
}
// "Página 2 / 5" gives the groups "2" and "5".
const Pattern& pager_pattern() {
  static const Pattern p(R"(Página\s+(\d+)\s*/\s*(\d+))");
  return p;
}
// Also stops at white space and ">", so the token of an unquoted attribute ends where the
// attribute does.
const Pattern& acto_pattern() {
  static const Pattern p(R"(ActoProcessual\.aspx\?w=([^'"&\s>]+))");
  return p;
}

const char* kAttachmentsSelector = "select#lstAnexos option, select[name='lstAnexos'] option";
const char* kDocumentsSelector =
    "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
    "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option";
const char* kAttachmentsId = "lstAnexos";
const char* kDocumentsId = "ucActoView_ucDocumentosAto_ddlDocumentos";

/// Cells after the seventh are never read.
constexpr std::size_t kReadCells = 7;

// Empty text is refused here, so a grid row without a reference does not pass as one.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

/// A decimal number of ASCII digits that fits 32 bits; anything else reads as 0.
std::uint32_t read_u32(std::string_view s) {
  if (!all_ascii_digits(s)) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v cannot overflow 64 bits however long the text is:
    // "4294967295" is read, "4294967296" gives 0.
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

/// Every text node under the root element, concatenated, untrimmed.
std::string document_text(const platform::html::Document& doc) {
  std::string text;
  for (const Node& child : doc.root().children())
    if (child.is_element()) text += child.text();
  return text;
}

// Decides in three steps, cheapest first: without the button's name in the raw text there is no
// next page; a real element of that name means there is one; if the name occurs only elsewhere,
// such as in a script, the page counter decides.
bool has_next_page(std::string_view raw, const platform::html::Document& doc) {
  if (raw.find("btnPSeguinte") == std::string_view::npos) return false;
  if (doc.select_first("#btnPSeguinte, input[name='btnPSeguinte']")) return true;
  // The counter is searched in the joined text of the page, so its parts may sit in separate
  // elements. "Página 2 / 5" gives true and "Página 5 / 5" false; an unreadable total reads as 0
  // and gives false.
  auto m = pager_pattern().first_match(document_text(doc));
  if (!m) return false;
  return read_u32((*m)[1]) < read_u32((*m)[2]);
}

ZavuzuError unexpected(std::string message) {
  return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, std::move(message));
}

/// Six random characters from A-Z, a-z and 0-9, drawn from the system's random source.
std::optional<std::string> random_part() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    // Asks for more bytes than the six needed, so that one call usually suffices even when some
    // are rejected.
    unsigned char buf[16];
    const ssize_t n = getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      // A call interrupted by a signal is repeated; on other failures errno keeps the cause, which
      // persist_bytes puts in its message.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Bytes 248 to 255 are dropped because modulo 62 they would give 0 to 7 again and favour the
    // letters A to H.
    for (ssize_t i = 0; i < n && out.size() < 6; ++i)
      if (buf[i] < 248) out += alphabet[buf[i] % 62];  // 248 = 4 * 62: no bias
  }
  return out;
}

}  // namespace

framework::Json HistoricoRow::to_json() const {
  framework::Json j = framework::Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  // Reference and name are written even when the name is empty; the optional members go through
  // put.
  j["reference"] = reference;
  j["name"] = name;
  put("occurredAt", occurred_at);
  put("destination", destination);
  put("partyName", party_name);
  put("quality", quality);
  put("popupW", popup_w);
  return j;
}

framework::Json DownloadedAttachment::to_json() const {
  framework::Json j = framework::Json::object();
  j["name"] = name;
  // Path bytes need not be UTF-8, but JSON text must be. Where bytes were replaced, the written
  // path no longer names the file, so code that opens it should use the path member.
  j["path"] = base::utf8_lossy(path.string());
  j["ordinal"] = ordinal;
  return j;
}

std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = html::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Keeps the rows that look like acts: at least four cells and a second cell of ASCII digits only.
// The column order is fixed: date, reference, pop-up link, name, destination, party, quality.
HistoricoPage parse_historico_page(std::string_view text) {
  const auto doc = platform::html::Document::parse(text);
  HistoricoPage page;
  static const auto selector = platform::html::Selector::parse("#dgHist tr");
  const std::vector<html::TableRow> rows = html::table_rows(doc, *selector, kReadCells);
  // A grid row (four cells or more) nested in a cell of another row is a row of its own: the cell
  // around it leaves it out of its text and its HTML, so that no act's text is read again for
  // every row around it.
  html::ElementSet grid;
  // The set must be complete before any cell is read: an outer row comes first in the document,
  // yet its text has to leave out rows found after it.
  for (const auto& row : rows)
    if (row.cells.size() >= 4) grid.add(row.tr);
  const platform::html::LeaveOut leave_out = grid.leave_out();
  auto cell_text = [&](const Node& cell) { return html::normalize_whitespace(html::element_text(cell, leave_out)); };
  for (const html::TableRow& row : rows) {
    const auto& cells = row.cells;
    if (cells.size() < 4) continue;
    const std::string date = cell_text(cells[0]);
    // The heading row carries "Data" in its first cell.
    if (base::ascii_lowercase(date) == "data") continue;
    std::string reference = cell_text(cells[1]);
    if (!all_ascii_digits(reference)) continue;
    HistoricoRow r;
    r.reference = std::move(reference);
    // The third cell's whole markup is searched, not one attribute, so the link is found in an
    // href as well as in a script handler. Without a link popup_w stays absent and the row is
    // kept.
    if (auto m = popup_pattern().first_match(cells[2].outer_html(leave_out))) r.popup_w = std::move((*m)[1]);
    r.name = cell_text(cells[3]);
    // Rows of four to six cells are valid; the fields of their missing cells stay absent, as do
    // those of blank cells.
    if (cells.size() > 4) r.destination = nonempty(cell_text(cells[4]));
    if (cells.size() > 5) r.party_name = nonempty(cell_text(cells[5]));
    if (cells.size() > 6) r.quality = nonempty(cell_text(cells[6]));
    // "05/03/2024" becomes "2024-03-05T00:00:00.000Z"; a date that cannot be read leaves the field
    // absent without losing the row.
    r.occurred_at = html::pt_date_to_iso(date);
    page.rows.push_back(std::move(r));
  }
  page.has_next = has_next_page(text, doc);
  return page;
}

// Imitates a click on the next-page image button. ASP.NET rebuilds the page's state from the
// hidden fields, so they must come from the very page being left.
Result<PortalPage> post_next_page(ZavuzuClient& client, const PortalPage& current) {
  const html::AspNetFields fields = html::parse_aspnet_fields(current.body);
  const auto doc = platform::html::Document::parse(current.body);
  // Posted as "20" when the page has no input of this name; pcount falls back to the same value.
  const std::string pager = html::input_value(doc, "DrpPager").value_or("20");
  // The event target stays empty because an image button identifies itself by its click
  // coordinates, the ".x" and ".y" pairs at the end; a script postback would name its control here
  // instead.
  FormPairs pairs = {{"__EVENTTARGET", ""},
                     {"__EVENTARGUMENT", ""},
                     {"__VIEWSTATE", fields.viewstate},
                     {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
                     {"__EVENTVALIDATION", fields.event_validation},
                     {"DrpPager", pager},
                     {"txtLID", html::input_value(doc, "txtLID").value_or("")},
                     {"txtFID", html::input_value(doc, "txtFID").value_or("")},
                     {"pindex", html::input_value(doc, "pindex").value_or("0")},
                     {"pcount", html::input_value(doc, "pcount").value_or(pager)},
                     {"btnPSeguinte.x", "5"},
                     {"btnPSeguinte.y", "6"}};
  return client.post_form(current.url, pairs);
}

// Collects rows page by page and returns them only when the walk ends normally; a failed request,
// a repeated page or the page limit answers an error without the rows gathered so far.
Result<std::vector<HistoricoRow>> walk_historico(ZavuzuClient& client, std::string_view id, std::string_view uno,
                                                 const KnownReferences& known) {
  auto first = client.get_text("/habilus/myhabilus/h.aspx?ID=" + processos::encode_id(id) +
                               "&UNO=" + processos::encode_id(uno));
  if (!first) return first.error();
  if (!platform::http::is_success(first->status))
    return unexpected("h.aspx returned HTTP " + std::to_string(first->status) + " at " + first->url);

  PortalPage current = std::move(*first);
  std::vector<HistoricoRow> result;
  // Counts the page being read, the first included: page 1000 is still read in full, and only its
  // offer of another page is an error.
  for (std::size_t pages = 1;; ++pages) {
    HistoricoPage page = parse_historico_page(current.body);
    for (auto& row : page.rows) {
      // Stops at the first known act and ignores what follows, which relies on the grid listing
      // unknown acts above known ones. With "103" known, the rows 105, 104, 103, 102 give 105 and
      // 104. An empty set walks the whole history.
      if (!known.empty() && known.count(row.reference)) return result;
      result.push_back(std::move(row));
    }
    if (!page.has_next) return result;
    // A portal that keeps offering a next page must not hold the conversation for ever.
    if (pages >= kMaxHistoricoPages)
      return unexpected("h.aspx still offered a next page after " + std::to_string(kMaxHistoricoPages) + " pages");
    auto next = post_next_page(client, current);
    if (!next) return next.error();
    // Catches a postback that had no effect. Only the page just before is compared; a longer cycle
    // runs into the page limit.
    if (next->body == current.body) return unexpected("h.aspx answered the same page again at " + next->url);
    // Replaced only after the comparison above; the next postback takes its hidden fields and URL
    // from here.
    current = std::move(*next);
  }
}

// ---- act documents ----

DownloadCtx::DownloadCtx(ZavuzuClient& client, std::string popup_url, std::string page, std::string reference,
                         std::filesystem::path folder)
    : client_(client),
      popup_url_(std::move(popup_url)),
      page_(std::move(page)),
      reference_(std::move(reference)),
      folder_(std::move(folder)) {}

// The ordinal advances only after a successful save, so numbers have no gaps: if the second of
// three documents fails, the saved ones get 0 and 1.
void DownloadCtx::save_one(std::string_view w, std::string name) {
  auto saved = download_acto_pdf(client_, w, reference_, ordinal_, folder_);
  if (!saved) return;  // a document that cannot be had is passed over
  outputs_.push_back(DownloadedAttachment{std::move(name), std::move(*saved), ordinal_});
  ++ordinal_;
}

// Walks the document list of the page now shown. The options are read once, before any postback,
// so their selected flags describe that first page only.
Result<void> DownloadCtx::push_ficheiros_or_single(const std::string& label, std::size_t attachment_count) {
  const auto documents = parse_select_options(page_, kDocumentsSelector);
  if (documents.empty()) {
    // Without a document list the page may link one document directly; without a link either,
    // nothing is saved and the call still succeeds.
    if (auto w = extract_acto_processual_w(page_)) save_one(*w, label);
    return {};
  }
  bool posted = false;
  for (const auto& option : documents) {
    // The document already shown needs no postback, but only until the first one is sent. With A
    // and B listed and B selected, A is posted, which makes B's flag stale, so B is posted too.
    if (!option.selected || posted) {
      auto answer = select_popup_option(client_, popup_url_, page_, option.value, PopupList::documents);
      if (!answer) return answer.error();
      posted = true;
      page_ = std::move(*answer);
      // Ends this attachment with success, so the documents saved before the error page are kept.
      if (html::looks_like_erro_page(page_, popup_url_)) return {};
    }
    auto w = extract_acto_processual_w(page_);
    if (!w) continue;
    // The name depends on the number of options listed, not on how many could be saved, so a
    // failed download does not change the names of the others.
    save_one(*w, flattened_attachment_name(label, option.text, attachment_count, documents.size()));
  }
  return {};
}

Result<std::vector<DownloadedAttachment>> download_attachments(ZavuzuClient& client, std::string_view popup_w,
                                                               std::string_view reference,
                                                               const std::filesystem::path& folder) {
  auto popup = client.get_text(std::string(kPopupPath) + std::string(popup_w));
  if (!popup) return popup.error();
  // Tested before the status: an error page means an act without documents, even when it arrives
  // with a failure status.
  if (html::looks_like_erro_page(popup->body, popup->url)) return std::vector<DownloadedAttachment>{};
  if (!platform::http::is_success(popup->status))
    return unexpected("DocHistoricoPopup returned HTTP " + std::to_string(popup->status) + " at " + popup->url);

  DownloadCtx ctx(client, popup->url, std::move(popup->body), std::string(reference), folder);
  // The list is read once; later postbacks replace the context's page, but the loop keeps these
  // options.
  const auto attachments = parse_select_options(ctx.page(), kAttachmentsSelector);
  if (attachments.empty()) {
    // A pop-up without an attachment list is treated as one attachment: a single document is
    // called "Documento", several take their own option texts.
    auto done = ctx.push_ficheiros_or_single("Documento", 1);
    if (!done) return done.error();
    return std::move(ctx.outputs());
  }
  bool posted = false;
  for (const auto& option : attachments) {
    // Same rule as for documents: the attachment shown at first is used as it is, and after a
    // postback each further one is requested.
    if (!option.selected || posted) {
      auto answer = select_popup_option(client, ctx.popup_url(), ctx.page(), option.value, PopupList::attachments);
      if (!answer) return answer.error();
      posted = true;
      ctx.set_page(std::move(*answer));
      // Leaves the loop but still returns what was saved before.
      if (html::looks_like_erro_page(ctx.page(), ctx.popup_url())) break;
    }
    auto done = ctx.push_ficheiros_or_single(option.text, attachments.size());
    if (!done) return done.error();
  }
  return std::move(ctx.outputs());
}

// Posts the form as a browser does when a drop-down changes: the event target names the changed
// list, and both lists send a value. The other list keeps its current choice, so picking a
// document does not lose the attachment it belongs to.
Result<std::string> select_popup_option(ZavuzuClient& client, std::string_view popup_url, std::string_view text,
                                        std::string_view value, PopupList list) {
  const html::AspNetFields fields = html::parse_aspnet_fields(text);
  const auto doc = platform::html::Document::parse(text);
  const bool attachments = list == PopupList::attachments;
  const std::string attachment_value =
      attachments ? std::string(value) : selected_option_value(doc, kAttachmentsName, kAttachmentsId).value_or("");
  const std::string document_value =
      attachments ? selected_option_value(doc, kDocumentsName, kDocumentsId).value_or("") : std::string(value);
  FormPairs pairs = {{"__EVENTTARGET", attachments ? kAttachmentsName : kDocumentsName},
                     {"__EVENTARGUMENT", ""},
                     {"__LASTFOCUS", ""},
                     {"__VIEWSTATE", fields.viewstate},
                     {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
                     {"__EVENTVALIDATION", fields.event_validation},
                     {kAttachmentsName, attachment_value},
                     {kDocumentsName, document_value}};
  auto answer = client.post_form(popup_url, pairs);
  if (!answer) return answer.error();
  return std::move(answer->body);
}

std::vector<SelectOption> parse_select_options(std::string_view text, std::string_view selector) {
  std::vector<SelectOption> out;
  const auto doc = platform::html::Document::parse(text);
  const auto options = doc.select(selector);
  // Options can only nest inside a template; each one's text leaves out the options inside it.
  html::ElementSet listed;
  // Options without a value are listed as well, since their text must also stay out of an option
  // around them.
  for (const Node& option : options) listed.add(option);
  const platform::html::LeaveOut leave_out = listed.leave_out();
  for (const Node& option : options) {
    auto value = option.attr("value");
    // Placeholder entries without a value are dropped, so they are neither requested nor counted
    // when names are chosen.
    if (!value || value->empty()) continue;
    out.push_back(SelectOption{std::string(*value), html::normalize_whitespace(html::element_text(option, leave_out)),
                               option.attr("selected").has_value()});
  }
  return out;
}

std::optional<std::string> selected_option_value(const platform::html::Document& doc, std::string_view form_name,
                                                 std::string_view element_id) {
  const std::string name(form_name), id(element_id);
  // Only the first option marked selected is considered. If its value is empty, the first option
  // with a value is taken: "", "7", "9" with the empty one selected gives "7".
  if (Node chosen = doc.select_first("select[name='" + name + "'] option[selected], select#" + id + " option[selected]")) {
    if (auto v = chosen.attr("value"); v && !v->empty()) return std::string(*v);
  }
  for (const Node& option : doc.select("select[name='" + name + "'] option, select#" + id + " option"))
    if (auto v = option.attr("value"); v && !v->empty()) return std::string(*v);
  return std::nullopt;
}

// Searches the raw text without parsing it, so a link inside a script is found too.
std::optional<std::string> extract_acto_processual_w(std::string_view text) {
  auto m = acto_pattern().first_match(text);
  if (!m) return std::nullopt;
  return std::move((*m)[1]);
}

Result<std::filesystem::path> download_acto_pdf(ZavuzuClient& client, std::string_view w, std::string_view reference,
                                                std::uint32_t ordinal, const std::filesystem::path& folder) {
  auto answer = client.get_bytes(std::string(kActoPath) + std::string(w));
  if (!answer) return answer.error();
  // This copy serves only the page checks; the file gets the original bytes, because replacing
  // invalid UTF-8 would ruin a PDF.
  const std::string as_text = base::utf8_lossy(answer->bytes);
  if (html::looks_like_erro_page(as_text, answer->url)) return unexpected("ActoProcessual redirected to Erro.aspx");
  // An expired session answers the login page; that page is no document either.
  if (html::looks_like_login_page(as_text) || base::ascii_lowercase(answer->url).find("login.aspx") != std::string::npos)
    return unexpected("ActoProcessual redirected to login");
  // An empty body is refused even with a success status, and the message then reports 0 bytes.
  if (platform::http::is_success(answer->status) && !answer->bytes.empty())
    return persist_bytes(answer->bytes, reference, ordinal, folder);
  return unexpected("ActoProcessual returned HTTP " + std::to_string(answer->status) + " (" +
                    std::to_string(answer->bytes.size()) + " bytes)");
}

Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected("failed to create attachments dir: " + ec.message());
  // The reference becomes part of a file name: it must not name another folder.
  if (reference.find('/') != std::string_view::npos || reference.find('\0') != std::string_view::npos)
    return unexpected("failed to create temp file: invalid act reference");

  // Reference "123" with ordinal 0 gives names such as "zavuzu-123-0-aB3xY9.pdf".
  const std::string prefix = "zavuzu-" + std::string(reference) + "-" + std::to_string(ordinal) + "-";
  std::filesystem::path path;
  int fd = -1;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto random = random_part();
    if (!random) return unexpected("failed to create temp file: " + base::os_error_text(errno));
    path = folder / (prefix + *random + ".pdf");
    // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
    // overwritten. The descriptor is not passed on to programs started by exec.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      last_error = errno;
      // Only a name collision is worth another random name; an error such as a missing permission
      // would come back each time.
      if (last_error != EEXIST) break;
    }
  }
  if (fd < 0) return unexpected("failed to create temp file: " + base::os_error_text(last_error));

  if (!base::write_all(fd, bytes.data(), bytes.size())) {
    // Kept first, because close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return unexpected("failed to write temp file: " + base::os_error_text(e));
  }
  // Some file systems report a write error only on close, so a failure here removes the file as
  // well. The descriptor is not closed a second time, since its number may already be in use
  // again.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return unexpected("failed to persist temp file: " + base::os_error_text(e));
  }
  return path;
}

// Uses the shortest name that tells documents apart: the label for a single document, the option
// text for several in one attachment, and both otherwise. Label "A" and option "B" with two of
// each give "A — B".
std::string flattened_attachment_name(std::string_view label, std::string_view option_text, std::size_t attachments,
                                      std::size_t documents) {
  if (documents <= 1) return std::string(label);
  if (attachments <= 1) return std::string(option_text);
  return std::string(label) + " \xE2\x80\x94 " + std::string(option_text);
}

}  // namespace zavuzu::historico
