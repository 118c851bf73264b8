// The store file: what reads is an object whose written text reads back as the same entries.

#include "framework/plugins/store.h"
#include "fuzz/fuzz_support.h"

namespace p = framework::plugins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = p::parse_store_text(fuzz::text(data, size));
  if (!entries) return 0;
  fuzz::check(entries->is_object(), "a store holds an object");
  const std::string written = p::store_text(*entries);
  auto again = p::parse_store_text(written);
  fuzz::check(again.ok(), "a written store reads");
  fuzz::check(*again == *entries, "read-back equals written");
  return 0;
}
