// Brindlemoorix Desktop. Takes no command-line arguments; a second start hands over to the
// running instance.
#include <csignal>

#include "platform/open_files.hpp"
#include "platform/sigterm.hpp"
#include "prepare/paths.hpp"
#include "shell/run.hpp"

int main() {
  // Before anything else: a SIGTERM from now on, however early, leads to the ordered exit.
  bm::platform::catch_sigterm();
  // The speech-to-text service's connections need room beside the toolkit's descriptors, the
  // children's pipes and the database connections; started programs get the old limit back.
  bm::platform::raise_open_files_limit();
  // Before the toolkit reads it: a relative XDG_DATA_HOME would put the web view's data under
  // whatever folder the program was started from.
  bm::prepare::forget_relative_xdg_data_home();
  // A write to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return bm::shell::run();
}
