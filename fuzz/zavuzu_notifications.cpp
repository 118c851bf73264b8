// The unread notifications grid: every row's members are UTF-8.

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/notifications.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& row : zavuzu::notifications::parse_notifications_grid(fuzz::text(data, size)))
    (void)row.to_json().dump();  // throws on text that is not UTF-8
  return 0;
}
