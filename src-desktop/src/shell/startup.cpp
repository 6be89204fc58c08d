#include "shell/startup.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "dictation/stt_service.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/window.hpp"
#include "prepare/paths.hpp"
#include "shell/config.hpp"
#include "shell/tray.hpp"
#include "shell/tray_poll.hpp"
#include "supervisor/host.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/waits.hpp"

namespace bm::shell {

std::filesystem::path choose_runtime_dir(const std::filesystem::path& resource_dir) {
  const std::filesystem::path root = prepare::normalize_path(resource_dir.string());
  for (const auto& candidate : {root / "runtime", root / "resources" / "runtime"})
    if (prepare::directory_at(candidate / "bin")) return candidate;
  return root / "runtime";
}

namespace {

void publish_crash(Application& shell, const std::string& failure) {
  log::error(kLogTarget, "[Shell] Startup failed: {}", failure);
  const std::filesystem::path log_file = prepare::state_root() / "logs" / "desktop.log";
  records::ShellStatus status;
  status.state = records::ShellState::crashed;
  status.message = fmt::format(
      "Brindlemoorix could not start ({}). Retry restarts the app; the details are in {}.",
      failure, log_file.string());
  store_status(shell.supervisor, status);
  emit_status(shell, status);
}

// The services failed for good: a dashboard shown in the main window has nothing behind it any
// more, and only the boot page shows the failure, the log tail and Retry.
void back_to_boot_page(Application& shell) {
  shell.app.dispatch([&shell] {
    platform::Window* window = shell.app.window(kMainWindow);
    if (window && !window->url().starts_with(platform::kAppOrigin)) window->navigate(std::string(kBootPage));
  });
}

// What the supervisor's host reaches of the shell: the window, the tray and the notifications.
supervisor::HostShell host_shell(Application& shell) {
  supervisor::HostShell host;
  host.emit_status = [&shell](const records::ShellStatus& status) {
    emit_status(shell, status);
    if (status.state == records::ShellState::crashed || status.state == records::ShellState::refused)
      back_to_boot_page(shell);
  };
  host.notify = [&shell](const std::string& text) { notify(shell, text); };
  host.set_tooltip = [&shell](const std::string& text) { set_tray_tooltip(shell, text); };
  host.navigate_main = [&shell](const std::string& url) {
    shell.app.dispatch([&shell, url] {
      if (platform::Window* window = shell.app.window(kMainWindow)) window->navigate(url);
    });
  };
  host.add_capability = [&shell](platform::Capability capability) {
    return shell.app.add_capability(std::move(capability));
  };
  host.supervisor = [&shell] { return shell.supervisor.handle.get(); };
  return host;
}

}  // namespace

asio::awaitable<void> startup(Application& shell, std::filesystem::path runtime_dir,
                              PrepareFn prepare) {
  // Steps 1-3: the preparation on the blocking pool. It has no error result of its own; only a
  // crash of the task itself fails the start.
  prepare::PrepareOptions options;
  options.publish_early_status = [&shell](const records::ShellStatus& status) {
    store_status(shell.supervisor, status);
    emit_status(shell, status);
  };
  std::shared_ptr<const prepare::ShellContext> ctx;
  std::string failure;
  auto job = [prepare = std::move(prepare), runtime = runtime_dir.string(), options] {
    return prepare(runtime, options);
  };
  try {
    prepare::ShellContext prepared =
        co_await platform::run_blocking(shell.app.runtime().blocking(), std::move(job));
    ctx = std::make_shared<const prepare::ShellContext>(std::move(prepared));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the preparation task failed";
  }
  if (!ctx) {
    publish_crash(shell, failure.empty() ? "the preparation task failed" : failure);
    co_return;
  }
  // A context already there stays; this task goes on with its own reference.
  (void)shell.context.context.set(ctx);

  // Step 4: the local speech-to-text server and the background model fetch, when ctx->stt_port
  // is present (on-device dictation).
  if (shell.dictation) dictation::start_local_stt(dictation_app(shell), *ctx);

  // The supervisor, its host and its first boot.
  supervisor::SupervisorConfig config;
  supervisor::HostTiming timing;
  if (const char* waits = std::getenv(supervisor::kTestWaitsVariable))
    supervisor::apply_test_waits(waits, config, timing);
  platform::Runtime& runtime = shell.app.runtime();
  auto host = std::make_shared<supervisor::ShellHost>(host_shell(shell), ctx, runtime.blocking(),
                                                      runtime.executor(), timing);
  auto parts = supervisor::make_supervisor(config, std::move(host), runtime.blocking());
  runtime.spawn(supervisor::run_supervisor(std::move(parts.supervisor), std::move(parts.receiver)));
  runtime.spawn(supervisor::health_ticker(config.health_interval, parts.handle.commands));
  auto handle = std::make_shared<const supervisor::SupervisorHandle>(std::move(parts.handle));
  supervisor::send_command(*handle, supervisor::command::Boot{false});
  // Set only after Boot was sent, so a status request in between never sees a half-built one.
  if (!shell.supervisor.handle.set(handle))
    log::error(kSupervisorLogTarget, "[Supervisor] Supervisor already started");

  // The tray's poll of the dashboard and the release notice.
  if (const char* waits = std::getenv(supervisor::kTestWaitsVariable))
    apply_tray_test_waits(waits, shell.tray_timings);
  runtime.spawn(tray_poll(shell));
  runtime.spawn(release_notice(shell));
}

}  // namespace bm::shell
