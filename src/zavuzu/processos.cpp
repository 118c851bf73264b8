/*
 * Walks the portal's tree from courts through sections to processes, either to find one case
 * number or to list everything. The courts come from the Processos page itself, fetched as it
 * stands or returned for a submitted search form; each lower level is a POST to the tree service
 * that carries the ids read one level up. Every answer goes through parse_tree_spans, so ids are
 * decoded there once and travel on in decoded form. Requests run one after another on the caller's
 * client, and the first failure ends the walk with that error, dropping whatever was gathered.
 */
#include "src/zavuzu/processos.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "platform/html/document.h"
#include "platform/html/selector.h"
#include "base/utf8.h"
#include "platform/http/status.h"
#include "src/zavuzu/html.h"

namespace zavuzu::processos {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The Processos page (or the page that answered it) is the login page.
bool session_lost(const PortalPage& page) {
  // The address is tested as well as the body, and lowercased because find is case-sensitive: a
  // page that ended at "/Login.aspx" counts as a lost session even when its body is not
  // recognised.
  return html::looks_like_login_page(page.body) ||
         base::ascii_lowercase(page.url).find("login.aspx") != std::string::npos;
}

// The walk after a search passes the number as text and "True" as chk_m; the full listing passes
// an empty text and "False".
FormPairs court_pairs(const std::string& court, std::string_view text, const char* chk_m) {
  return {{"type", "court"},         {"court", court},   {"text", std::string(text)},
          {"chkPM", "False"},        {"chkM", chk_m},    {"searchOption", "1"}};
}

// Needs the court id beside the section id, so a walk has to keep both at hand. Both walks repeat
// the text and chk_m of their court request here, which keeps the two levels under one filter.
FormPairs section_pairs(const std::string& court, const std::string& section, std::string_view text, const char* chk_m) {
  return {{"type", "section"}, {"court", court},    {"section", section},    {"text", std::string(text)},
          {"chkPM", "False"},  {"chkM", chk_m},     {"searchOption", "1"}};
}

/// The 18 pairs of the search form, hidden fields first, taken from the Processos page.
FormPairs search_form(const platform::html::Document& doc, const html::AspNetFields& fields, std::string_view number) {
  // The fallback steps in only when the page gives no value for the input; an empty value that is
  // present is sent back empty.
  auto page_value = [&](const char* name, const char* fallback) {
    return html::input_value(doc, std::string(kFormPrefix) + name).value_or(fallback);
  };
  const std::string p = kFormPrefix;
  // The three state fields must come from the page just fetched, because ASP.NET checks a postback
  // against the state it issued. The btnGet.x and btnGet.y pairs are the click position a browser
  // sends for an image button, and their names tell the server which button was pressed.
  return {{"appPath", "/habilus"},
          {"__EVENTTARGET", ""},
          {"__EVENTARGUMENT", ""},
          {"__VIEWSTATE", fields.viewstate},
          {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
          {"__EVENTVALIDATION", fields.event_validation},
          {p + "chkPMCache", page_value("chkPMCache", "False")},
          {p + "chkM", "on"},
          {p + "chkMCache", page_value("chkMCache", "False")},
          {p + "rdbOpt", "1"},
          {p + "rdbOptCache", page_value("rdbOptCache", "1")},
          {p + "txtFindCache", page_value("txtFindCache", "")},
          {p + "txtFind", std::string(number)},
          {p + "btnGet.x", "15"},
          {p + "btnGet.y", "19"},
          {p + "sh", page_value("sh", "0")},
          {p + "IDN", page_value("IDN", "0")},
          {p + "UnO", page_value("UnO", "0")}};
}

}  // namespace

framework::Json ProcessRef::to_json() const {
  framework::Json j = framework::Json::object();
  j["id"] = id;
  j["uno"] = uno;
  j["label"] = label;
  return j;
}

// Trimming comes before decoding, so " 12%263 " gives "12&3", while a "%20" at either end becomes
// a space that stays in the id. Bytes that are not valid UTF-8 are replaced, so encode_id cannot
// restore them.
std::string decode_id(std::string_view raw) {
  return base::utf8_lossy(base::percent_decode(html::trim(raw)));
}

// Works on bytes, not characters: "12&3" becomes "12%263", and a UTF-8 "ç" becomes two escapes.
// Characters such as "-" and "_" are escaped too, which decodes back to the same byte.
std::string encode_id(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else {
      base::append_percent_encoded(out, c);
    }
  }
  return out;
}

Result<std::string> tree_elements(ZavuzuClient& client, const FormPairs& pairs) {
  auto page = client.post_form(kTreeElementsPath, pairs);
  if (!page) return page.error();
  // An answer that arrived can still carry an error status; without this test its body could yield
  // no spans and pass for an empty level of the tree.
  if (!platform::http::is_success(page->status))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "TreeElements.ashx returned HTTP " + std::to_string(page->status) + " at " + page->url);
  return std::move(page->body);
}

// Takes two passes. The first collects the usable spans and their ids with empty texts; the second
// fills in the texts, because a nested span comes later in document order than the one around it
// and must be known before the outer text is read. The vectors spans and out grow together, so one
// index means the same span in both. A cls that makes no valid selector gives an empty result,
// just like an answer without spans.
std::vector<TreeSpan> parse_tree_spans(std::string_view text, std::string_view cls) {
  std::vector<TreeSpan> out;
  auto doc = platform::html::Document::parse(text);
  auto selector = platform::html::Selector::parse("span." + std::string(cls));
  if (!selector) return out;
  std::vector<platform::html::Node> spans;
  html::ElementSet read;
  for (const auto& span : doc.select(*selector)) {
    auto raw = span.attr("id");
    // A span skipped here or for an empty id is not added to read, so its text still counts as
    // part of a span around it.
    if (!raw) continue;
    std::string id = decode_id(*raw);
    if (id.empty()) continue;
    spans.push_back(span);
    read.add(span);
    out.push_back(TreeSpan{std::move(id), {}});
  }
  // A span nested in another one is a span of its own: the one around it leaves it out of its
  // text, so that no span's text is read again for every span around it.
  const platform::html::LeaveOut leave_out = read.leave_out();
  for (std::size_t i = 0; i < spans.size(); ++i) out[i].text = html::element_text(spans[i], leave_out);
  return out;
}

// Cuts at the first " - ", so "1/20.0T8LSB - A - B" gives "1/20.0T8LSB", while a hyphen without
// spaces, as in "1/20.0T8LSB-A", does not cut. A label that begins with the dash loses its leading
// space to the trim and comes back whole.
std::string court_case_number_from_label(std::string_view label) {
  std::string t = html::trim(label);
  const std::size_t at = t.find(" - ");
  if (at != std::string::npos) {
    std::string before = html::trim(std::string_view(t).substr(0, at));
    if (!before.empty()) return before;
  }
  return t;
}

Result<std::optional<ProcessRef>> search_by_process_number(ZavuzuClient& client, std::string_view number) {
  auto page = client.get_text(kProcessosPath);
  if (!page) return page.error();
  if (session_lost(*page))
    return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials, "session expired while opening Processos");
  // The session test has to come before this one: the login form carries a __VIEWSTATE too, so a
  // login page could otherwise be taken for the search form.
  const html::AspNetFields fields = html::parse_aspnet_fields(page->body);
  if (fields.viewstate.empty())
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "myhabilus.aspx missing __VIEWSTATE");
  const auto doc = platform::html::Document::parse(page->body);

  auto answer = client.post_form(kProcessosPath, search_form(doc, fields, number));
  if (!answer) return answer.error();
  if (html::looks_like_login_page(answer->body))
    return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials, "session expired during process search");

  // Only the comparison uses the trimmed number, as the label side is trimmed as well; the
  // requests carry it as passed.
  const std::string wanted = html::trim(number);
  for (const auto& court : parse_tree_spans(answer->body, "court")) {
    auto sections = tree_elements(client, court_pairs(court.id, number, "True"));
    if (!sections) return sections.error();
    for (const auto& section : parse_tree_spans(*sections, "section")) {
      auto processes = tree_elements(client, section_pairs(court.id, section.id, number, "True"));
      if (!processes) return processes.error();
      for (auto& process : parse_tree_spans(*processes, "process")) {
        // The whole number must match, apart from ASCII case: "1234/20.0t8lsb" finds
        // "1234/20.0T8LSB - Juízo", but not "1234/20.0T8LSB-A - Juízo". The strings can be moved
        // out because the function returns at once.
        if (base::equals_ascii_ci(court_case_number_from_label(process.text), wanted))
          return std::optional<ProcessRef>(ProcessRef{std::move(process.id), section.id, std::move(process.text)});
      }
    }
  }
  return std::optional<ProcessRef>();
}

// Costs one GET plus one POST for each court and each section: two courts with three sections each
// take 1 + 2 + 6 = 9 requests. Nothing is merged, so a process shown under two sections appears
// twice. A page without court spans gives an empty list, not an error.
Result<std::vector<ProcessRef>> list_active_processes(ZavuzuClient& client) {
  auto page = client.get_text(kProcessosPath);
  if (!page) return page.error();
  if (session_lost(*page))
    return ZavuzuError::make(ZavuzuErrorCode::invalid_credentials, "session expired while opening Processos");

  std::vector<ProcessRef> out;
  for (const auto& court : parse_tree_spans(page->body, "court")) {
    auto sections = tree_elements(client, court_pairs(court.id, "", "False"));
    if (!sections) return sections.error();
    for (const auto& section : parse_tree_spans(*sections, "section")) {
      auto processes = tree_elements(client, section_pairs(court.id, section.id, "", "False"));
      if (!processes) return processes.error();
      for (auto& process : parse_tree_spans(*processes, "process"))
        out.push_back(ProcessRef{std::move(process.id), section.id, std::move(process.text)});
    }
  }
  return out;
}

}  // namespace zavuzu::processos
