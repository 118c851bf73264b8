// The stored portal credentials and preference: read-back equals written.

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/secrets.h"

namespace s = zavuzu::secrets;

// Feeds the same text to both parsers in turn. Whatever parses must be writable, and the written
// form must parse back to the same fields; credentials that do not parse only have their fault
// text checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto credentials = s::parse_credentials(text)) {
    auto written = s::serialize_credentials(*credentials);
    fuzz::check(written.ok(), "read credentials can be written");
    auto again = s::parse_credentials(*written);
    // `again` is tested first, because a second parse that failed has no fields to compare.
    fuzz::check(again && again->username == credentials->username && again->password == credentials->password,
                "read-back equals written");
  } else {
    fuzz::check(fuzz::utf8(credentials.error()), "a fault text is UTF-8");
  }
  if (auto preferences = s::parse_preferences(text)) {
    auto written = s::serialize_preferences(*preferences);
    fuzz::check(written.ok(), "a read preference can be written");
    auto again = s::parse_preferences(*written);
    fuzz::check(again && again->fetch_unread == preferences->fetch_unread, "read-back equals written");
  }
  return 0;
}
