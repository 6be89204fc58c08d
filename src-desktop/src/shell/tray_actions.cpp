/*
 * Carries out what the user picks in the tray menu, with on_tray_menu sending each item id to its
 * action. Actions that need the dashboard take its token and port from dashboard_api and spawn a
 * coroutine, so the menu handler returns before the request ends. Questions to the user work the
 * same way: the message box gets a callback, and the rest of the action runs there. The .env part
 * computes the whole new text first and then replaces the file.
 */
#include "shell/tray_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "speech/models.hpp"
#include "platform/dialog.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "prepare/paths.hpp"
#include "shell/application.hpp"
#include "shell/exit.hpp"
#include "shell/tray.hpp"
#include "shell/tray_texts.hpp"
#include "supervisor/http.hpp"
#include "supervisor/queue.hpp"

namespace bm::shell {

namespace {

constexpr std::string_view kTrayTarget = "brindlemoorix_desktop_lib::tray";
// A missing context and a value not decided yet both count as not running the services.
bool runs_services(const Application& shell) {
  const auto ctx = context(shell);
  return ctx && ctx->runs_services.get().value_or(false);
}

// The key a .env line sets, when it sets one. (Bytes that are not UTF-8 never make a key match.)
std::optional<std::string> line_key(std::string_view raw) {
  // `line` is a view into `decoded`, which therefore has to stay alive until the key is copied
  // out.
  const std::string decoded = base::utf8_lossy(raw);
  std::string_view line = base::trim_start_unicode(decoded);
  // Together with the trimming, "  export KEY = x" yields "KEY". A commented line "# KEY=x" yields
  // "# KEY", which does not equal the key, so it is left alone.
  if (line.starts_with("export ")) line.remove_prefix(7);
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::string(base::trim_unicode(line.substr(0, equals)));
}

}  // namespace

void on_tray_menu(Application& shell, const std::string& id) {
  if (id == "open") {
    show_main_window(shell);
  } else if (id == "quit") {
    quit_confirmation(shell);
  } else if (id == "queue") {
    queue_switch(shell);
  } else if (id == "dictation") {
    offer_on_device_dictation(shell);
  } else if (id.starts_with("lang:")) {
    // The prefix has five characters, so "lang:en" saves "en". The mark moves only after the save
    // succeeded.
    if (auto saved = speech::set_language(prepare::state_root(), id.substr(5)); !saved)
      notify(shell, saved.error());
    else
      mark_dictation_language(shell);
  } else if (id == "ui:auto") {
    // Has to be tested before the general "ui:" prefix, which would otherwise send "auto" as a
    // language code.
    change_ui_language(shell, "");
  } else if (id.starts_with("ui:")) {
    change_ui_language(shell, id.substr(3));
  }
}

void quit_confirmation(Application& shell) {
  const QueueView view = queue_view(shell);
  // An unknown queue counts as no running tasks, so quitting needs no confirmation while the
  // dashboard does not answer.
  const std::uint64_t running = view.paused ? view.active : 0;
  if (!runs_services(shell) || running == 0) {
    shell.app.exit(0);
    return;
  }
  // In English whatever the tray's language. The safe answer is the default one.
  platform::MessageBox box;
  box.title = "Quit Brindlemoorix?";
  box.message = task_count_text("en", running) +
                ". Quitting stops the worker, and the running tasks are interrupted.";
  box.kind = platform::MessageKind::info;
  box.buttons = {"Quit", "Keep running"};
  // The answer is the index of the button, so 0 is "Quit". A box that ends without an answer gives
  // an empty optional, which is not equal to 0, and the application keeps running.
  platform::show_message(nullptr, box, [&shell](std::optional<std::size_t> answer) {
    if (answer == 0u) shell.app.exit(0);
  });
}

void queue_switch(Application& shell) {
  const std::optional<DashboardApi> api = dashboard_api(shell);
  if (!api) return;
  const QueueView view = queue_view(shell);
  // The request is the opposite of the known state: paused gives false (resume), running gives
  // true (pause), and unknown is treated as running.
  const bool pause = !view.paused.value_or(false);
  shell.app.runtime().spawn(toggle_queue(api->token, api->web_port, pause));
}

// The token is taken by value because the coroutine goes on after queue_switch has returned and
// its locals are gone.
asio::awaitable<void> toggle_queue(std::optional<std::string> token, std::uint16_t web_port,
                                   bool pause) {
  const supervisor::DashboardQueue queue(std::move(token), web_port);
  // Success changes no menu item here; the label follows when a newer queue view is stored and
  // refreshed.
  const base::Status done = co_await queue.set_queue_paused(pause);
  if (!done)
    log::warn(kTrayTarget, "[Tray] Could not {} the queue: {}", pause ? "pause" : "resume", done.error());
}

void change_ui_language(Application& shell, const std::string& code) {
  const std::optional<DashboardApi> api = dashboard_api(shell);
  if (!api) return;
  shell.app.runtime().spawn(push_ui_language(shell, api->token, api->web_port, code));
}

asio::awaitable<void> push_ui_language(Application& shell, std::optional<std::string> token,
                                       std::uint16_t web_port, std::string code) {
  // Built by the JSON library so that the code is quoted and escaped properly.
  const std::string body = nlohmann::ordered_json{{"key", "ui_language"}, {"value", code}}.dump();
  // The view refers to the `token` parameter, which lives in the coroutine's frame and so stays
  // valid across the co_await.
  std::optional<std::string_view> token_view;
  if (token) token_view = *token;
  const base::Result<std::string> answer =
      co_await supervisor::api_request(web_port, "PUT", "/api/settings", token_view, body);
  if (!answer) {
    log::warn(kTrayTarget, "[Tray] Could not set the interface language: {}", answer.error());
    // Nothing was stored, so the check mark is put back on the language still in force.
    mark_ui_language(shell);
    co_return;
  }
  // Comes after the dashboard has accepted the value, so the tray and the pages do not show a
  // language that was refused. The call waits for the main thread to repaint, so the main thread
  // must not be waiting for this task.
  apply_ui_language(shell, code);
  // The payload is a JSON string, so the code de is sent with its quotation marks.
  shell.app.emit(kUiLanguageEvent, nlohmann::json(code).dump());
}

void offer_on_device_dictation(Application& shell) {
  const auto ctx = context(shell);
  if (!ctx) return;
  if (!ctx->stt_port) {
    notify(shell, "On-device dictation is off in this build or by DICTATION_ON_DEVICE / "
                  "DICTATION_STT_URL in .env.");
    return;
  }
  if (ctx->runs_services.get().value_or(false)) {
    notify(shell, "Dictation already runs on this device for the dashboard this app runs.");
    return;
  }
  const std::uint16_t port = *ctx->stt_port;
  const std::filesystem::path env_file = ctx->shell_paths.env_file;
  std::string url;
  // The address shown is taken from the same pairs that enable_on_device_dictation writes, so the
  // question and the file agree.
  for (const auto& [key, value] : prepare::dictation_worker_env(port))
    if (key == "DICTATION_STT_URL") url = value;

  platform::MessageBox box;
  box.title = "On-device dictation";
  box.message = fmt::format(
      "Transcribe the console dashboard's dictation on this computer instead of a cloud service?"
      "\n\nThis sets DICTATION_STT_PROVIDER=openai and DICTATION_STT_URL={} in {} (the old file is "
      "kept as .env.bak). Restart the console service afterwards. Dictation then needs this app "
      "to be running.",
      url, env_file.string());
  box.kind = platform::MessageKind::info;
  box.buttons = {"Use on-device", "Cancel"};
  // The path and port are copied because the callback can run after this function has returned;
  // `shell` is held by reference and must still exist then.
  platform::show_message(nullptr, box, [&shell, env_file, port](std::optional<std::size_t> answer) {
    enable_on_device_dictation(shell, env_file, port, answer == 0u);
  });
}

void enable_on_device_dictation(Application& shell, const std::filesystem::path& env_file,
                                std::uint16_t stt_port, bool confirmed) {
  // Called for every outcome of the box; declining or closing it leaves the file untouched and
  // shows no notification.
  if (!confirmed) return;
  if (auto written = write_env_pairs(env_file, prepare::dictation_worker_env(stt_port)); !written) {
    notify(shell, fmt::format("cannot write {}: {}", env_file.string(), written.error()));
    return;
  }
  notify(shell, "Done. Restart the Brindlemoorix service (brindlemoorix restart) to apply.");
}

// Keeps unrelated lines and their order. With the text "A=1", "B=2" and the pairs B=5, C=7, the
// result is "A=1", "B=5", "C=7". A matching line is replaced whole, including any "export " prefix
// or spacing.
std::string set_env_lines(std::string_view text, const prepare::EnvPairs& pairs) {
  std::vector<std::string> lines;
  for (const std::string_view line : base::lines(text)) lines.emplace_back(line);
  for (const auto& [key, value] : pairs) {
    std::string replacement = key + "=" + value;
    bool replaced = false;
    for (auto& line : lines) {
      if (line_key(line) == key) {
        // Moving is fine inside the loop because the break follows at once; the append below uses
        // `replacement` only when no line took it.
        line = std::move(replacement);
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(std::move(replacement));
  }
  // Every line gets a line feed, so the result ends with one even if the old text did not.
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

base::Status write_env_pairs(const std::filesystem::path& env_file, const prepare::EnvPairs& pairs) {
  const base::files::Read current = base::files::read(env_file);
  // A file that is there but cannot be read is not replaced by the three lines alone.
  if (!current.ok() && !current.missing()) return base::failure(current.error_text());
  // The full text is ready before anything on disk changes.
  const std::string text = set_env_lines(current.bytes, pairs);
  // Both files are replaced whole: a full disk leaves the old .env, never a cut one, and a
  // link planted at .env.bak is replaced rather than written through.
  if (current.ok()) {
    // A file made read-only stays as it is, and so does the backup of the last rewrite.
    if (auto allowed = base::files::check_rewritable(env_file); !allowed) return allowed;
    (void)base::files::copy_replacing(env_file, std::filesystem::path(env_file.string() + ".bak"));
    // The backup has to be made before this step, since afterwards the old contents are no longer
    // at this path.
    if (auto written = base::files::replace_contents(env_file, text); !written) return written;
  } else if (auto written = base::files::replace(env_file, text); !written) {
    return written;
  }
  return base::success();
}

}  // namespace bm::shell
