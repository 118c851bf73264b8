// The sign-in listener's reading of a request head. Only a request to "/callback" that carries
// the state sent ends the wait, and only one that also has a code goes on to the code exchange;
// the same head never ends the wait for two different states; what is kept is valid UTF-8 and a
// refusal's code is only letters, digits and "_.-".

#include "fuzz/fuzz_support.h"
#include "src/email/ms_signin.h"

namespace g = email::graph;
using Kind = g::CallbackReading::Kind;

namespace {

/// The state of the seeds' sign-in, and one that differs from it in its last character.
constexpr std::string_view kState = "q5Xw0bN2-hT8_kLmZ3vR7yP1sD4fG6jA9cE0uI2oK5w";
constexpr std::string_view kOtherState = "q5Xw0bN2-hT8_kLmZ3vR7yP1sD4fG6jA9cE0uI2oK5x";

bool ends_wait(Kind kind) { return kind == Kind::code || kind == Kind::refused || kind == Kind::no_code; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto head = fuzz::text(data, size);
  const auto reading = g::read_callback(head, kState);
  const auto other = g::read_callback(head, kOtherState);

  fuzz::check(!(ends_wait(reading.kind) && ends_wait(other.kind)), "one request carries one state");
  fuzz::check((reading.kind == Kind::other_path) == (other.kind == Kind::other_path), "the path does not depend on the state");
  fuzz::check(fuzz::utf8(reading.value), "what is kept is UTF-8");

  if (ends_wait(reading.kind)) {
    const std::string request = base::utf8_lossy(head);
    fuzz::check(g::query_param(request, "state") == std::string(kState), "the wait ends only with the state sent");
    // The request line's target is "/callback" with a query: the state is a query parameter.
    const std::string_view line = std::string_view(request).substr(0, request.find('\n'));
    const auto space = line.find(' ');
    fuzz::check(space != std::string_view::npos && line.substr(space + 1, 10) == "/callback?",
                "the wait ends only on /callback");
  }
  if (reading.kind == Kind::code)
    fuzz::check(g::query_param(base::utf8_lossy(head), "code") == reading.value, "the code is the request's");
  else if (reading.kind == Kind::refused)
    for (char c : reading.value)
      fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                      c == '-',
                  "a refusal's code is only letters, digits and _.-");
  else
    fuzz::check(reading.value.empty(), "nothing is kept from a request that ends nothing");
  if (reading.kind == Kind::refused) fuzz::check(reading.value.size() <= 64, "a refusal's code is short");
  return 0;
}
