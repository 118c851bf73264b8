// The intervenientes list and a party page: ids never empty, a party never without both role and
// name, a parent always a party listed before, contacts never empty, a NIF of digits, all UTF-8.

#include <set>

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/parties.h"

namespace p = zavuzu::parties;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text(data, size);
  std::set<std::string> ids;
  for (const auto& party : p::parse_intervenientes_tree(body)) {
    fuzz::check(!party.id.empty(), "a party has an id");
    fuzz::check(!party.role.empty() || !party.name.empty(), "a party has a role or a name");
    fuzz::check(!party.parent || ids.count(*party.parent), "a parent is listed before its parties");
    (void)party.to_json().dump();  // throws on text that is not UTF-8
    ids.insert(party.id);
  }
  const auto detail = p::parse_party_detail(body);
  for (const auto& c : detail.contacts) {
    fuzz::check(!c.value.empty(), "a contact has a value");
    (void)c.to_json().dump();
  }
  if (detail.nif)
    for (char c : *detail.nif) fuzz::check(c >= '0' && c <= '9', "a NIF is digits");
  fuzz::check(!detail.email || fuzz::utf8(*detail.email), "the e-mail is UTF-8");
  return 0;
}
