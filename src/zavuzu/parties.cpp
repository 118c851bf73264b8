/*
 * Reads the parties of a case from two portal pages: i.aspx, a nested list of who takes part, and
 * id.aspx, the details of one party. The list is flattened into TreeParty entries that keep the
 * nesting as a parent id, and each entry's own id then leads to its detail page. The parse
 * functions need only a page body, while the fetch functions add the request and the HTTP status
 * check. A failed list ends the whole read, but a failed detail page costs only that party's
 * details.
 */
#include "src/zavuzu/parties.h"

#include <string.h>

#include "base/ascii.h"
#include "platform/html/selector.h"
#include "base/white_space.h"
#include "platform/http/status.h"
#include "src/zavuzu/html.h"
#include "src/zavuzu/processos.h"

namespace zavuzu::parties {

namespace {

using platform::html::Node;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

/// The class attribute, split at white space, holds the word.
bool has_class(const Node& el, std::string_view word) {
  auto cls = el.attr("class");
  if (!cls) return false;
  std::string_view s = *cls;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::is_ascii_whitespace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !base::is_ascii_whitespace(s[i])) ++i;
    // Whole words are compared, so "interv" is found in "node interv" but not in "interv2". The
    // start test drops the empty word left by white space at the end.
    if (i > start && s.substr(start, i - start) == word) return true;
  }
  return false;
}

/// Where the needle first occurs, by the C library's search, which takes time linear in the text
/// (a plain search may take the product of the two lengths); none for an empty needle.
std::optional<std::size_t> find_linear(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  const void* at = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  if (!at) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

std::string strip_trailing(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string strip_leading(std::string s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return s.substr(n);
}

/// The address of a mailto link, trimmed; empty for any other link.
std::string mailto_address(const Node& a) {
  auto href = a.attr("href");
  // rfind from position 0 can match only at the start, and 7 is the length of "mailto:".
  if (href && href->rfind("mailto:", 0) == 0) return html::trim(href->substr(7));
  return {};
}

/// The text of a link: its element text, else the address of a mailto link.
std::string link_text(const Node& a, const platform::html::LeaveOut& leave_out = {}) {
  std::string text = html::element_text(a, leave_out);
  if (!text.empty()) return text;
  return mailto_address(a);
}

/// The text of the first mailto link that gives one, in document order.
std::optional<std::string> first_mailto_text(const platform::html::Document& doc) {
  static const auto selector = platform::html::Selector::parse("a[href^='mailto:']");
  // An empty answer makes first_value go on to the next link, so a link with neither text nor
  // address does not end the search.
  return html::first_value(doc, *selector, [](const Node& a, std::string text) {
    return text.empty() ? mailto_address(a) : text;
  });
}

// The tests run from strongest to weakest, and the first match wins. An "@" in the value outranks
// every icon but the e-mail one, which gives the same answer. The icon must already be in lower
// case, as the caller passes it.
std::string contact_type(const std::string& icon, const std::string& value) {
  if (contains(icon, "email") || contains(value, "@")) return "email";
  if (contains(icon, "court") || contains(icon, "morada") || contains(icon, "home")) return "address";
  if (contains(icon, "phone") || contains(icon, "telem") || contains(icon, "mobile")) return "mobile";
  if (contains(icon, "www") || contains(icon, "web")) return "website";
  if (value.rfind("http", 0) == 0) return "website";
  // Tested before the digits, so a fax icon beside "212345678" gives "other" and not "landline".
  if (contains(icon, "fax")) return "other";
  if (looks_like_landline(value)) return "landline";
  return "other";
}

/// The NIF: the run of digits after the first "nif" of the page text, past blanks and colons.
std::optional<std::string> read_nif(const platform::html::Document& doc) {
  std::string text;
  for (const Node& child : doc.root().children())
    if (child.is_element()) text += child.text();
  // Lowering ASCII letters moves no bytes, so the offset found in the lowered copy also holds in
  // text.
  const std::size_t at = base::ascii_lowercase(text).find("nif");
  if (at == std::string::npos) return std::nullopt;
  // From "NIF: 123456789" the scan starts at the colon, passes it and the blank, and returns the
  // nine digits.
  std::size_t pos = at + 3;
  while (pos < text.size()) {
    if (text[pos] == ':') {
      ++pos;
    } else if (std::size_t n = base::white_space_length(text, pos)) {
      pos += n;
    } else {
      break;
    }
  }
  const std::string_view rest = std::string_view(text).substr(pos);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // Only the first "nif" is looked at; when no digit follows it, there is no answer.
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

PartyDetail empty_detail() { return PartyDetail{}; }

}  // namespace

framework::Json TreeParty::to_json() const {
  framework::Json j = framework::Json::object();
  j["id"] = id;
  j["role"] = role;
  j["name"] = name;
  if (parent) j["parent"] = *parent;
  return j;
}

framework::Json PartyContact::to_json() const {
  framework::Json j = framework::Json::object();
  j["type"] = type;
  j["value"] = value;
  if (label) j["label"] = *label;
  return j;
}

framework::Json Party::to_json() const {
  // Optional members are left out when absent rather than written as null, while "contacts" is
  // present even when empty.
  framework::Json j = framework::Json::object();
  j["role"] = role;
  j["name"] = name;
  if (nif) j["taxId"] = *nif;
  j["zavuzuIntervenienteId"] = id;
  if (parent) j["parentZavuzuIntervenienteId"] = *parent;
  framework::Json list = framework::Json::array();
  for (const auto& c : contacts) list.push_back(c.to_json());
  j["contacts"] = std::move(list);
  if (email) j["email"] = *email;
  return j;
}

// Splits a span such as "<b>Autor:</b> Ana" into role "Autor" and name "Ana". The bold part is
// tried first; without one, or with one that is empty or only colons, the text is split at its
// first colon. A span with no usable id, or with neither role nor name, gives none.
std::optional<TreeParty> parse_interv_span(const Node& span, const std::optional<std::string>& parent) {
  auto raw = span.attr("id");
  if (!raw) return std::nullopt;
  // The id is held decoded; the fetch functions encode it again when they build a URL.
  std::string id = processos::decode_id(*raw);
  if (id.empty()) return std::nullopt;
  const std::string full = html::normalize_whitespace(html::element_text(span));

  std::string role, name;
  bool from_label = false;
  static const auto bold_selector = platform::html::Selector::parse("b, strong");
  if (Node bold = bold_selector->select_first(span)) {
    const std::string label = html::element_text(bold);
    // The outer trim removes the blank that "Autor :" leaves once its colon is gone.
    role = html::trim(strip_trailing(html::trim(label), ':'));
    if (!role.empty()) {
      std::string rest = full;
      // Only the first occurrence goes, so a name that repeats the label's words keeps them.
      if (auto at = find_linear(rest, label)) rest.erase(*at, label.size());
      name = html::normalize_whitespace(html::trim(strip_leading(html::trim(rest), ':')));
      from_label = true;
    }
  }
  if (!from_label) {
    if (std::size_t colon = full.find(':'); colon != std::string::npos) {
      role = html::normalize_whitespace(std::string_view(full).substr(0, colon));
      name = html::normalize_whitespace(std::string_view(full).substr(colon + 1));
    } else {
      role.clear();
      // Text without a colon is taken as a name with an empty role.
      name = full;
    }
  }
  if (role.empty() && name.empty()) return std::nullopt;
  return TreeParty{std::move(id), std::move(role), std::move(name), parent};
}

// Appends the parties in document order: a nested list is pushed on the stack and finished before
// the next element of the li around it is read. Only direct children count, li under the list and
// span or ul under the li.
void walk_interv_list(const Node& list, const std::optional<std::string>& parent, std::vector<TreeParty>& out) {
  // An explicit stack instead of recursion, so that a deeply nested page cannot exhaust the stack.
  struct Frame {
    std::vector<Node> items;  ///< the li children of the list
    std::size_t next_item = 0;
    std::vector<Node> kids;  ///< child elements of the current li
    std::size_t next_kid = 0;
    // The parent given to parties found directly in this list.
    std::optional<std::string> parent;
    std::optional<std::string> last;  ///< the last party read in the current li
  };
  auto frame_for = [](const Node& ul, std::optional<std::string> p) {
    Frame f;
    for (const Node& child : ul.child_elements())
      if (child.tag() == "li") f.items.push_back(child);
    f.parent = std::move(p);
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(frame_for(list, parent));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_kid >= f.kids.size()) {
      if (f.next_item >= f.items.size()) {
        stack.pop_back();
        continue;
      }
      // Moves on to the next li. Clearing last keeps a "dependentes" list from being tied to a
      // party of the li before.
      f.kids = f.items[f.next_item++].child_elements();
      f.next_kid = 0;
      f.last.reset();
      continue;
    }
    const Node kid = f.kids[f.next_kid++];
    const std::string tag = kid.tag();
    if (tag == "span" && has_class(kid, "interv")) {
      if (auto party = parse_interv_span(kid, f.parent)) {
        // Must precede the move below, which empties the party's id.
        f.last = party->id;
        out.push_back(std::move(*party));
      }
    } else if (tag == "ul") {
      auto id = kid.attr("id");
      // A "dependentes" list belongs to the party read just before it in the same li, or to nobody
      // when there was none. Any other nested list only groups, so its parties keep the current
      // parent.
      std::optional<std::string> p = (id && base::ascii_lowercase(*id) == "dependentes") ? f.last : f.parent;
      stack.push_back(frame_for(kid, std::move(p)));  // invalidates f
    }
  }
}

std::vector<TreeParty> parse_intervenientes_tree(std::string_view body) {
  std::vector<TreeParty> out;
  const auto doc = platform::html::Document::parse(body);
  if (Node list = doc.select_first("ul#interv")) walk_interv_list(list, std::nullopt, out);
  return out;
}

// Takes the NIF from the page text and the contacts from table rows, with an icon in the first
// cell and the value in the second. A row with fewer than two cells, no icon source or no value is
// passed over.
PartyDetail parse_party_detail(std::string_view body) {
  const auto doc = platform::html::Document::parse(body);
  PartyDetail detail;
  detail.nif = read_nif(doc);

  static const auto row_selector = platform::html::Selector::parse("table tr");
  static const auto img_selector = platform::html::Selector::parse("img");
  static const auto link_selector = platform::html::Selector::parse("a[href]");
  const std::vector<html::TableRow> rows = html::table_rows(doc, *row_selector, 2);
  // A contact row nested in a cell of another row is a contact of its own: the cells around it
  // leave it out, so that no contact's text is read again for every row around it.
  html::ElementSet contact_rows;
  // The set is filled completely before any row is read, since the reading of an outer row must
  // already know the rows nested in it.
  for (const auto& row : rows)
    if (row.cells.size() >= 2) contact_rows.add(row.tr);
  const platform::html::LeaveOut leave_out = contact_rows.leave_out();

  for (const html::TableRow& row : rows) {
    const auto& cells = row.cells;
    if (cells.size() < 2) continue;
    // With nested contact rows left out, an outer row cannot borrow the icon of a row inside its
    // first cell.
    Node img = img_selector->select_first(cells[0], leave_out);
    if (!img) continue;
    auto src = img.attr("src");
    if (!src || src->empty()) continue;
    const std::string icon = base::ascii_lowercase(*src);
    std::string value = html::element_text(cells[1], leave_out);
    // A cell without text can still hold a mailto link, whose address then serves as the value.
    if (value.empty()) {
      if (Node a = link_selector->select_first(cells[1], leave_out)) value = link_text(a, leave_out);
    }
    value = html::normalize_whitespace(value);
    if (value.empty()) continue;
    std::string type = contact_type(icon, value);
    // Each e-mail row overwrites the one before, so email ends as the last, while contacts keeps
    // them all.
    if (type == "email") detail.email = value;
    detail.contacts.push_back(PartyContact{std::move(type), std::move(value), std::nullopt});
  }

  // Only when no row gave an e-mail is the whole page searched for a mailto link.
  if (!detail.email) {
    if (auto value = first_mailto_text(doc)) {
      // Copied here because the next line moves the value away.
      detail.email = *value;
      detail.contacts.push_back(PartyContact{"email", std::move(*value), std::nullopt});
    }
  }
  return detail;
}

// Counts digits and ignores everything between them: "212 345 678" has nine and starts with 2, so
// it passes.
bool looks_like_landline(std::string_view value) {
  std::size_t digits = 0;
  char first = 0;
  for (char c : value) {
    if (c < '0' || c > '9') continue;
    if (digits++ == 0) first = c;
  }
  return digits >= 9 && first == '2';
}

// Accepts any role that starts with "mandatario" once case and the accents on "a" are folded, so
// "Mandatário Judicial" passes.
bool is_mandatario_role(std::string_view role) {
  std::string folded;
  for (std::size_t i = 0; i < role.size(); ++i) {
    const auto b = static_cast<unsigned char>(role[i]);
    // In UTF-8 these accented letters are 0xC3 and a second byte: "á" is C3 A1, which becomes "a"
    // and skips both bytes. Other bytes are copied unchanged.
    if (b == 0xC3 && i + 1 < role.size()) {
      const auto n = static_cast<unsigned char>(role[i + 1]);
      if (n >= 0xA0 && n <= 0xA3) {  // à á â ã
        folded += 'a';
        ++i;
        continue;
      }
      if (n >= 0x80 && n <= 0x83) {  // À Á Â Ã
        folded += 'A';
        ++i;
        continue;
      }
    }
    folded += role[i];
  }
  return base::ascii_lowercase(html::trim(folded)).rfind("mandatario", 0) == 0;
}

Result<std::vector<TreeParty>> fetch_intervenientes_tree(ZavuzuClient& client, std::string_view id, std::string_view uno) {
  auto page = client.get_text("/habilus/myhabilus/i.aspx?ID=" + processos::encode_id(id) + "&UNO=" + processos::encode_id(uno));
  if (!page) return page.error();
  if (!platform::http::is_success(page->status))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "i.aspx returned HTTP " + std::to_string(page->status) + " at " + page->url);
  return parse_intervenientes_tree(page->body);
}

Result<PartyDetail> fetch_party_detail(ZavuzuClient& client, std::string_view party_id) {
  auto page = client.get_text("/habilus/myhabilus/id.aspx?ID=" + processos::encode_id(party_id));
  if (!page) return page.error();
  if (!platform::http::is_success(page->status))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "id.aspx returned HTTP " + std::to_string(page->status) + " at " + page->url);
  return parse_party_detail(page->body);
}

// Makes one request for the tree and one more for each party in it, in turn.
Result<std::vector<Party>> fetch_parties(ZavuzuClient& client, std::string_view id, std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return tree.error();
  std::vector<Party> out;
  for (auto& entry : *tree) {
    auto detail = fetch_party_detail(client, entry.id);
    // A party whose detail page fails stays in the result with its role and name, but without
    // contacts, NIF or e-mail.
    PartyDetail d = detail ? std::move(*detail) : empty_detail();
    out.push_back(Party{std::move(entry.id), std::move(entry.role), std::move(entry.name), std::move(entry.parent),
                        std::move(d.contacts), std::move(d.nif), std::move(d.email)});
  }
  return out;
}

// Collects the addresses of the mandatário parties without repeats. Addresses differing only in
// ASCII case count as one, and the first spelling met is kept.
Result<std::vector<std::string>> fetch_mandatario_emails(ZavuzuClient& client, std::string_view id, std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return tree.error();
  std::vector<std::string> out;
  std::vector<std::string> seen;  // lowered copies of `out`
  auto offer = [&](const std::string& value) {
    if (html::trim(value).empty()) return;
    std::string lowered = base::ascii_lowercase(value);
    for (const auto& s : seen)
      if (s == lowered) return;
    seen.push_back(std::move(lowered));
    out.push_back(value);
  };
  for (const auto& entry : *tree) {
    if (!is_mandatario_role(entry.role)) continue;
    auto detail = fetch_party_detail(client, entry.id);
    // A failed detail page is skipped silently, so success does not mean that every party was
    // read.
    if (!detail) continue;
    // The main address goes first and comes up again among the contacts, where offer drops it.
    // Contacts A then B, with B as email, give B, A.
    if (detail->email) offer(*detail->email);
    for (const auto& c : detail->contacts)
      if (c.type == "email") offer(c.value);
  }
  return out;
}

}  // namespace zavuzu::parties
