#include "shell/exit_sequence.hpp"

#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

namespace bm::shell {

ExitSequence::ExitSequence(ExitActions actions) : actions_(std::move(actions)) {}

void ExitSequence::on_run_event(platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  if (event.kind == Kind::exit) {
    // The loop ends without having gone through the held-back exit (a fatal error, say).
    if (!started_.load()) actions_.teardown();
    return;
  }
  if (event.kind != Kind::exit_requested) return;

  if (event.code == platform::kRestartCode || allowed_.load()) {
    if (!started_.load()) actions_.teardown();
    return;  // let through: the restart or the allowed exit goes on
  }

  event.prevent_exit();
  if (started_.exchange(true)) return;  // the exit thread is already at work
  actions_.hide_windows();
  const std::optional<int> code = event.code;
  try {
    platform::named_thread("bm-exit", [this, code] { finish_exit(code); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the teardown blocks the loop, but the exit still happens.
    finish_exit(code);
  }
}

void ExitSequence::finish_exit(std::optional<int> code) {
  actions_.teardown();
  allowed_.store(true);
  actions_.request_exit(code.value_or(0));
}

}  // namespace bm::shell
