#include "shell/commands.hpp"

#include <filesystem>
#include <system_error>

#include "dictation/commands.hpp"
#include "dictation/download.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "prepare/paths.hpp"
#include "shell/config.hpp"
#include "shell/tray.hpp"

namespace bm::shell {

namespace {

void answer(const platform::Reply& reply, const base::Status& done) {
  if (!done)
    reply.reject(done.error());
  else
    reply.resolve(nullptr);
}

// Answers an asynchronous command when its work ends: null, or its error text.
asio::awaitable<void> answer_when_done(asio::awaitable<base::Status> work, platform::Reply reply) {
  base::Status done;
  try {
    done = co_await std::move(work);
  } catch (const std::exception& failure) {
    done = base::failure(failure.what());
  }
  answer(reply, done);
}

// The dictation commands; false for any other name.
bool invoke_dictation(Application& shell, platform::Invocation& call) {
  const std::string& name = call.command;
  if (name == "dictation_stop") {
    dictation::dictation_stop(*shell.dictation);
    call.reply.resolve(nullptr);
    return true;
  }
  if (name == "dictation_status") {
    call.reply.resolve_json(dictation::dictation_status(dictation_app(shell)));
    return true;
  }
  if (name == "dictation_start") {
    // "lang" may be left out or null; anything else must be a text.
    std::optional<std::string> lang;
    // A missing or null "lang" leaves `lang` empty and dictation still starts; a text such as "de"
    // is passed on.
    if (const auto it = call.args.find("lang"); it != call.args.end() && !it->is_null()) {
      auto text = platform::text_arg(call, "lang");
      if (!text) {
        call.reply.reject(text.error());
        return true;
      }
      lang = std::move(*text);
    }
    shell.app.runtime().spawn(
        answer_when_done(dictation::dictation_start(dictation_app(shell), std::move(lang)), call.reply));
    return true;
  }
  // Chosen before the name is known to be valid: an unknown name gets "model" here, but the next
  // check returns before the key is used.
  const char* key = name == "dictation_select_language" ? "language" : "model";
  if (name != "dictation_select_model" && name != "dictation_select_language" && name != "dictation_download_model")
    return false;
  auto text = platform::text_arg(call, key);
  if (!text) {
    call.reply.reject(text.error());
    return true;
  }
  // The two selections finish within this call and answer directly; the download is spawned, so
  // `text` is moved into it rather than referred to.
  if (name == "dictation_select_model")
    answer(call.reply, dictation::dictation_select_model(*shell.dictation, *text));
  else if (name == "dictation_select_language")
    answer(call.reply, dictation::dictation_select_language(dictation_app(shell), *text));
  else
    shell.app.runtime().spawn(
        answer_when_done(dictation::download_model_command(dictation_app(shell), std::move(*text)), call.reply));
  return true;
}

}  // namespace

// The handle is tested first: while a supervisor exists, even a crashed state leads to a new boot
// and not to a restart of the process. Without one, only a crashed status restarts the app.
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

base::Status open_logs(Application& shell) {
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
    // An exception while the status is built becomes a rejection, so the page still gets an
    // answer.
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
  // Without a dictation state (a shell built for a test of its own) these are not taken.
  return shell.dictation && invoke_dictation(shell, call);
}

}  // namespace bm::shell
