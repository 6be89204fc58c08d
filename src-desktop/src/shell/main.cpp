// Brindlemoorix Desktop. Takes no command-line arguments; a second start hands over to the
// running instance.
#include <csignal>

#include "shell/run.hpp"

int main() {
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return bm::shell::run();
}
