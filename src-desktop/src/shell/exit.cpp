#include "shell/exit.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/sigterm.hpp"
#include "prepare/db.hpp"
#include "shell/config.hpp"

namespace bm::shell {

namespace {

void stop_supervisor(const SupervisorState& state) {
  auto handle = state.handle.get();
  if (!handle) return;  // the start failed, or has not come that far
  handle->stop_requested->store(true);
  auto [reply, answer] = platform::make_oneshot<supervisor::ShutdownDone>();
  // A closed channel drops the command and its reply end, which ends the wait at once.
  supervisor::send_command(*handle, supervisor::command::Shutdown{std::move(reply)});
  (void)answer.wait_for(std::chrono::seconds(120));
}

}  // namespace

void stop_dictation(dictation::DictationState& state, std::chrono::milliseconds engine_wait) {
  state.stop_generation.fetch_add(1);
  {
    // The decode thread never takes this lock, so waiting for it here cannot deadlock.
    std::lock_guard lock(state.session_mutex);
    if (state.session) {
      dictation::Session session = std::move(*state.session);
      state.session.reset();
      session.stop_flag->store(true);
      if (session.decode_thread && session.decode_thread->joinable()) session.decode_thread->join();
    }
  }
  std::optional<dictation::LoadedModel> model;
  {
    std::lock_guard lock(state.loaded_mutex);
    state.stopping = true;
    model = std::move(state.loaded);
    state.loaded.reset();
  }
  if (!model) return;
  const auto deadline = std::chrono::steady_clock::now() + engine_wait;
  while (model->engine.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool still_held = model->engine.use_count() > 1;
  model.reset();  // the last holder frees the engine
  if (still_held)
    log::warn(dictation::kLogTarget, "[Dictation] A transcription still holds the speech model at exit");
}

void shutdown(Application& shell) {
  if (shell.dictation) stop_dictation(*shell.dictation);
  stop_supervisor(shell.supervisor);
  // The boot gives up a preparation still under way without waiting for it, and the process
  // ends without joining it: a cluster creation must not outlive it with the password on disk.
  prepare::end_cluster_creation();
}

asio::awaitable<void> watch_sigterm(Application& shell) {
  const int caught = platform::sigterm_fd();
  if (caught < 0) {
    const base::Status installed = platform::sigterm_status();
    log::warn(kLogTarget, "[Shell] no SIGTERM handler: {}", installed ? "SIGTERM is not caught" : installed.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // A descriptor of its own: the stream closes it, while the caught one lives as long as the
  // process.
  asio::posix::stream_descriptor signals(executor, ::dup(caught));
  bool first = true;
  for (;;) {
    std::error_code waited;
    co_await signals.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, waited));
    if (waited) co_return;  // the runtime is stopping
    std::uint64_t count = 0;
    if (::read(caught, &count, sizeof count) != sizeof count) continue;  // another reader was first
    // Every SIGTERM, also one during the teardown, asks for the ordered exit; the exit sequence
    // holds back all but the first. Asked before the line is written: from then on a later start
    // is never handed over to this instance.
    shell.app.exit(0);
    if (first) log::info(kLogTarget, "[Shell] SIGTERM: quitting");
    first = false;
  }
}

void on_window_event(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::close_requested) return;
  if (window.label() != kMainWindow) return;
  event.prevent_close();
  window.hide();
}

void on_second_instance(Application& shell) {
  show_main_window(shell);
}

void show_main_window(Application& shell) {
  platform::Window* window = shell.app.window(kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

}  // namespace bm::shell
