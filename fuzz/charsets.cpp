// The closed list of charsets. The first byte picks a listed spelling, the rest is read under it:
// the text is UTF-8, at most three bytes per byte read (a U+FFFD for each refused byte) and, for
// UTF-8 and undeclared text, the bytes themselves when they are valid UTF-8; the system
// converter never refuses a text only after taking all of it (which would send the MIME
// library's own conversion loop past its input). The whole input, parsed as a message, opens the
// system converter for listed charsets only, whatever labels it holds.

#include <iconv.h>

#include <cerrno>

#include "fuzz/fuzz_support.h"
#include "src/email/charset.h"
#include "src/email/charset_list.h"
#include "src/email/parse.h"
#include "tests/email/converter_watch.h"

namespace {

using email::parse::CharsetReading;

/// True when iconv, fed the bytes whole, never answers EILSEQ with no byte left to step over.
bool refuses_only_what_is_left(const char* converter, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", converter);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool holds = true;
  while (in_left > 0) {
    char* to = out.data();
    std::size_t to_left = out.size();
    if (iconv(cd, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno != EILSEQ) break;
    if (in_left == 0) {
      holds = false;
      break;
    }
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return holds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto listed = email::parse::listed_charsets();
  const auto& charset = listed[data[0] % listed.size()];
  const std::string_view bytes = fuzz::text(data + 1, size - 1);

  const std::string text = email::parse::to_utf8(bytes, charset.label);
  fuzz::check(fuzz::utf8(text), "text read under a listed charset is UTF-8");
  fuzz::check(text.size() <= 3 * bytes.size() + 16, "a text is at most three bytes per byte read");
  if (charset.reading != CharsetReading::converted && fuzz::utf8(bytes)) {
    fuzz::check(text == bytes, "valid UTF-8 read as UTF-8 or undeclared is itself");
  }
  if (charset.reading == CharsetReading::converted) {
    fuzz::check(refuses_only_what_is_left(charset.converter, bytes),
                "the converter never refuses a text after taking all of it");
  }

  test_support::take_converter_names();
  (void)email::parse::parse_message(fuzz::text(data, size));
  for (const std::string& name : test_support::take_converter_names()) {
    const bool listed = test_support::is_listed_converter_name(name);
    if (!listed) std::fprintf(stderr, "converter opened for \"%s\"\n", name.c_str());
    fuzz::check(listed, "a message opens the converter for listed charsets only");
  }
  return 0;
}
