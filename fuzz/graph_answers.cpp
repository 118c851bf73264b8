// The readers of Microsoft's answers, each given the whole input as an answer body: the token
// answer, the JSON reader of every Graph page (folder pages, change feed and listing pages, the
// profile), the folder reader on a page's elements, the profile's address and the link check.
// Nothing throws; an answer either reads or gets one of its reader's texts; what reads agrees
// with the parsed value.

#include <string>

#include "fuzz/fuzz_support.h"
#include "src/email/graph_folders.h"
#include "src/email/graph_request.h"
#include "src/email/ms_signin.h"

namespace g = email::graph;
using framework::Json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

/// "{problem} at line {l} column {c}" with a known problem and a place inside the text, or the
/// depth refusal.
bool json_reader_text(std::string_view error, std::string_view text) {
  if (error == "recursion limit exceeded") return true;
  const auto at = error.find(" at line ");
  if (at == std::string_view::npos) return false;
  const std::string_view problem = error.substr(0, at);
  if (problem != "expected value" && problem != "EOF while parsing a value" && problem != "trailing characters" &&
      problem != "invalid string" && problem != "invalid number")
    return false;
  const std::string_view place = error.substr(at + 9);
  const auto column = place.find(" column ");
  if (column == std::string_view::npos) return false;
  const std::string_view l = place.substr(0, column), c = place.substr(column + 8);
  if (!digits(l) || !digits(c) || l.size() > 19 || c.size() > 19) return false;
  std::size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  return std::stoull(std::string(l)) >= 1 && std::stoull(std::string(l)) <= lines &&
         std::stoull(std::string(c)) <= text.size();
}

bool folder_reader_text(std::string_view error) {
  return starts_with(error, "missing field `") || starts_with(error, "invalid type: ") ||
         starts_with(error, "invalid length ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);

  // The token endpoint's answer: what reads is an object with that access token.
  const auto token = g::read_token_response(text);
  auto parsed = g::parse_json(text);
  if (token) {
    fuzz::check(parsed.ok() && parsed->is_object(), "a token answer that reads is a JSON object");
    fuzz::check((*parsed)["access_token"] == token->access_token, "the access token is the answer's");
  }

  if (!parsed.ok()) {
    fuzz::check(json_reader_text(parsed.error(), text), "a refused answer gets one of the JSON reader's texts");
    return 0;
  }
  const Json& page = *parsed;

  // A folder page's elements, as the listing reads them.
  if (page.is_object()) {
    auto value = page.find("value");
    if (value != page.end() && value->is_array()) {
      for (const Json& element : *value) {
        auto folder = g::read_folder(element, "Caixa de Entrada");
        if (!folder.ok()) {
          fuzz::check(folder_reader_text(folder.error()), "a refused folder gets one of the folder reader's texts");
          continue;
        }
        fuzz::check(folder->path == "Caixa de Entrada/" + folder->display_name, "the path ends in the folder's name");
        const Json& id = element.is_object() ? element["id"] : element[0];
        fuzz::check(id == folder->id, "the id is the element's");
        fuzz::check(!folder->well_known_name || !folder->well_known_name->empty(), "an empty well-known name is none");
      }
    }
    // The links a page names, as the synchronisation checks them before following one.
    g::Settings settings;
    settings.graph_base = "https://graph.microsoft.com/v1.0";
    for (const char* name : {"@odata.nextLink", "@odata.deltaLink"}) {
      auto link = page.find(name);
      if (link != page.end() && link->is_string()) (void)g::under_graph_base(settings, link->get<std::string>());
    }
  }

  // The profile.
  auto address = g::address_of_profile(page);
  if (address.ok()) {
    const bool named = page.is_object() && (page.contains("mail") ? page["mail"] == *address
                                                                   : page["userPrincipalName"] == *address);
    fuzz::check(named, "the address is the profile's mail, else its user principal name");
  } else {
    fuzz::check(address.error() == "Microsoft profile has no mailbox address", "a profile fault has its one text");
  }
  return 0;
}
