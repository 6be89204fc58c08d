#include "shell/commands.hpp"

#include <filesystem>
#include <system_error>

#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "prepare/paths.hpp"
#include "shell/config.hpp"
#include "shell/tray.hpp"

namespace bm::shell {

bool retry_boot(Application& shell) {
  if (auto handle = shell.supervisor.handle.get()) {
    supervisor::send_command(*handle, supervisor::command::Boot{true});
    return false;
  }
  if (status_snapshot(shell.supervisor).state == records::ShellState::crashed) {
    log::info(kLogTarget, "[Shell] Retry after a failed start: restarting the app");
    shell.app.restart();
    return true;
  }
  // Otherwise start-up is still preparing: its own boot follows.
  return false;
}

platform::Status open_logs(Application& shell) {
  auto ctx = context(shell);
  const std::filesystem::path folder =
      ctx ? ctx->shell_paths.logs_dir : prepare::state_root() / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return platform::open_path(folder);
}

bool invoke_handler(Application& shell, platform::Invocation& call) {
  const std::string& name = call.command;
  if (name == "shell_status") {
    try {
      call.reply.resolve_json(status_json(status_snapshot(shell.supervisor)));
    } catch (const std::exception& error) {
      call.reply.reject(error.what());
    }
    return true;
  }
  if (name == "retry_boot") {
    // A restart ends the process: the call is left unanswered.
    if (!retry_boot(shell)) call.reply.resolve(nullptr);
    return true;
  }
  if (name == "open_logs") {
    if (const auto opened = open_logs(shell); !opened)
      call.reply.reject(opened.error());
    else
      call.reply.resolve(nullptr);
    return true;
  }
  if (name == "app_version") {
    call.reply.resolve(std::string(kVersion));
    return true;
  }
  if (name == "ui_language_changed") {
    auto language = platform::text_arg(call, "language");
    if (!language) {
      call.reply.reject(language.error());
      return true;
    }
    apply_ui_language(shell, *language);
    call.reply.resolve(nullptr);
    return true;
  }
  // The six dictation commands are dispatched here once on-device dictation joins the
  // application object; until then they are not taken.
  return false;
}

}  // namespace bm::shell
