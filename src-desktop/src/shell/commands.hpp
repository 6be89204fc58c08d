#pragma once
// The command handler of the web view: the five shell commands, and the dispatch of the six
// dictation commands. The framework has checked the caller's capabilities before it is called.
#include "platform/invoke.hpp"
#include "base/result.hpp"
#include "shell/application.hpp"

namespace bm::shell {

// Takes a call whose name is exactly one of the application's commands and answers it (at once,
// or later for the asynchronous ones); any other name is not taken.
bool invoke_handler(Application& shell, platform::Invocation& call);

// A manual boot when the supervisor exists; a restart after a failed start (true: the process is
// restarting); else nothing.
bool retry_boot(Application& shell);

// Opens the logs folder (created first when missing) with the system opener.
base::Status open_logs(Application& shell);

}  // namespace bm::shell
