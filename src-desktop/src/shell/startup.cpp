#include "shell/startup.hpp"

#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "dictation/stt_service.hpp"
#include "prepare/paths.hpp"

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

  // Steps 5-9: the supervisor: ShellHost, command channel, shared status, stop flag and
  // SupervisorConfig; run_supervisor and health_ticker; Boot through the new handle; then the
  // handle into shell.supervisor.handle ("[Supervisor] Supervisor already started" when taken).

  // Step 10: tray_poll.

  // Step 11: release_notice_loop.
}

}  // namespace bm::shell
