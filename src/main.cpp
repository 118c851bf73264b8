// The process entry of the desktop shell.

#include <csignal>

#include "src/startup.h"

int main() {
  // A write to a connection the peer has closed fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  app::run();
}
