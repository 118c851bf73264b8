// A stand-in web browser for the end-to-end tests: registered as the default https handler of a
// throw-away home, it follows the sign-in address it is started with back to the loopback
// callback, trusting the CA named by QUENDRA_FAKE_BROWSER_CA, and records each address it got in
// the file named by QUENDRA_FAKE_BROWSER_LOG.
#include <cstdlib>
#include <fstream>

#include "tests/support/fake_microsoft.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (const char* log = std::getenv("QUENDRA_FAKE_BROWSER_LOG")) std::ofstream(log, std::ios::app) << argv[1] << "\n";
  const char* ca = std::getenv("QUENDRA_FAKE_BROWSER_CA");
  test_support::fake_browser_follow(argv[1], ca ? ca : "");
  return 0;
}
