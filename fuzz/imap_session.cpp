// A whole IMAP synchronisation against a scripted server inside the process, the server's answers
// (and the budget and stored cursor) taken from the input in the script form of
// tests/email/scripted_session.h: whatever the server sends, the run ends, keeps at most its budget,
// one message per UID, and nothing the run did not ask for.

#include <chrono>

#include "fuzz/fuzz_support.h"
#include "tests/email/scripted_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  email::imap::Options options;
  options.extra_ca_file = test_support::test_ca_file();
  options.connect_timeout = std::chrono::seconds(2);
  options.stall_timeout = std::chrono::milliseconds(30);  // an answer shorter than it says ends soon
  options.max_response_bytes = 1 << 16;
  const auto run = test_support::run_script(fuzz::text(data, size), options, 4);
  const auto broken = test_support::broken_property(run);
  fuzz::check(!broken, broken ? broken->c_str() : "");
  return 0;
}
