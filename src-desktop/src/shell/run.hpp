#pragma once
// The program's spine: wiring the application on the framework, and the set-up step that runs
// once its event loop is ready.
#include "base/result.hpp"
#include "shell/application.hpp"

namespace bm::shell {

// Runs the application to its end; the process's exit code.
int run();

// Main thread, once: SIGTERM watcher, main window, runtime directory, start-up task. A failure
// ends the process.
base::Status setup(Application& shell);

}  // namespace bm::shell
