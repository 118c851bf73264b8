#pragma once
// The parties of a case: the intervenientes list (i.aspx) with its dependants, one party's page
// (id.aspx) with its NIF and contacts, and the e-mail addresses of a process's mandatários.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "platform/html/document.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/error.h"

namespace zavuzu::parties {

/// One entry of the intervenientes list.
struct TreeParty {
  std::string id;                     ///< portal identifier, percent-decoded; never empty
  std::string role;                   ///< may be empty, but never together with `name`
  std::string name;                   ///< may be empty
  std::optional<std::string> parent;  ///< id of the party this one is listed under

  /// {"id", "role", "name", "parent"}, an absent parent left out.
  framework::Json to_json() const;
};

/// One contact of a party.
struct PartyContact {
  std::string type;  ///< "email", "address", "mobile", "website", "landline" or "other"
  std::string value;  ///< as shown, white space collapsed; never empty
  std::optional<std::string> label;

  /// {"type", "value", "label"}, an absent label left out.
  framework::Json to_json() const;
};

/// What a party page gives.
struct PartyDetail {
  std::vector<PartyContact> contacts;
  std::optional<std::string> nif;    ///< ASCII digits
  std::optional<std::string> email;  ///< the last e-mail contact, else the first mailto link
};

/// One party as the synchronisation reports it: its list entry and its page.
struct Party {
  std::string id;
  std::string role;
  std::string name;
  std::optional<std::string> parent;
  std::vector<PartyContact> contacts;
  std::optional<std::string> nif;
  std::optional<std::string> email;

  /// {"role", "name", "taxId", "zavuzuIntervenienteId", "parentZavuzuIntervenienteId", "contacts",
  /// "email"}, absent optional members left out.
  framework::Json to_json() const;
};

/// The parties of the first "ul#interv", each followed by those listed below it.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view body);
/// Walks one list element (and the lists inside it) with the given parent, appending to `out`.
void walk_interv_list(const platform::html::Node& list, const std::optional<std::string>& parent,
                      std::vector<TreeParty>& out);
/// Reads one "interv" span; none without an id or without role and name.
std::optional<TreeParty> parse_interv_span(const platform::html::Node& span, const std::optional<std::string>& parent);
/// Reads a party page: NIF, contacts and e-mail.
PartyDetail parse_party_detail(std::string_view body);
/// At least 9 ASCII digits, the first a "2".
bool looks_like_landline(std::string_view value);
/// The role names a mandatário (accents on the a's ignored, ASCII case ignored).
bool is_mandatario_role(std::string_view role);

/// Fetches and reads i.aspx of a process.
Result<std::vector<TreeParty>> fetch_intervenientes_tree(ZavuzuClient& client, std::string_view id, std::string_view uno);
/// Fetches and reads id.aspx of a party.
Result<PartyDetail> fetch_party_detail(ZavuzuClient& client, std::string_view party_id);
/// Every party of a process with its page; a party page that fails gives an empty detail.
Result<std::vector<Party>> fetch_parties(ZavuzuClient& client, std::string_view id, std::string_view uno);
/// The e-mail addresses of the mandatários of a process, each once (ASCII case ignored).
Result<std::vector<std::string>> fetch_mandatario_emails(ZavuzuClient& client, std::string_view id, std::string_view uno);

}  // namespace zavuzu::parties
