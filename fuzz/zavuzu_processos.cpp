// The portal's tree answers (courts, sections, processes): ids never empty, texts UTF-8, and the
// id read-back of encode_id and decode_id.

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/processos.h"

namespace p = zavuzu::processos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto html = fuzz::text(data, size);
  for (const char* cls : {"court", "section", "process"}) {
    for (const auto& span : p::parse_tree_spans(html, cls)) {
      fuzz::check(!span.id.empty(), "a tree span has an id");
      fuzz::check(fuzz::utf8(span.id) && fuzz::utf8(span.text), "tree spans are UTF-8");
      fuzz::check(p::decode_id(p::encode_id(span.id)) == span.id, "an id reads back as it was written");
      fuzz::check(fuzz::utf8(p::court_case_number_from_label(span.text)), "the case number is UTF-8");
    }
  }
  fuzz::check(fuzz::utf8(p::decode_id(html)), "a decoded id is UTF-8");
  return 0;
}
