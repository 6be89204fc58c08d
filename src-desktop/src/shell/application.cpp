#include "shell/application.hpp"

#include "base/text.hpp"
#include "shell/exit.hpp"
#include "shell/tray.hpp"

namespace bm::shell {

// The actions capture `this` and are called later, teardown and exit normally from the detached
// exit thread, so the object must outlive that thread.
Application::Application(platform::App& framework)
    : app(framework),
      exit({
          [this] {
            for (platform::Window* window : app.windows()) window->hide();
          },
          [this] { shutdown(*this); },
          [this](int code) { app.exit(code); },
      }) {}

std::string status_json(const records::ShellStatus& status) {
  // A child's log line need not be UTF-8; the page must still get valid JSON. (A NUL is a
  // character like any other and stays, written "\u0000".)
  using base::utf8_lossy;
  records::ShellStatus clean = status;
  if (clean.phase) clean.phase = utf8_lossy(*clean.phase);
  if (clean.message) clean.message = utf8_lossy(*clean.message);
  for (auto& line : clean.log_tail) line = utf8_lossy(line);
  for (auto& note : clean.degraded) note = utf8_lossy(note);
  return records::serialize_status(clean);
}

nlohmann::json status_value(const records::ShellStatus& status) {
  return nlohmann::json::parse(status_json(status));
}

void emit_status(Application& shell, const records::ShellStatus& status) {
  shell.app.emit(kStatusEvent, status_json(status));
}

std::shared_ptr<const prepare::ShellContext> context(const Application& shell) {
  return shell.context.context.get();
}

dictation::DictationApp dictation_app(Application& shell) {
  dictation::DictationApp app;
  app.state = shell.dictation.get();
  app.context = [&shell] { return context(shell); };
  app.emit = [&shell](std::string_view event, std::string payload) {
    shell.app.emit(event, std::move(payload));
  };
  app.runtime = &shell.app.runtime();
  app.timing = shell.fetch_timing;
  app.on_language_selected = [&shell](const std::string&) { mark_dictation_language(shell); };
  return app;
}

void notify(Application& shell, const std::string& text) {
  (void)shell.app.notify(text);
}

}  // namespace bm::shell
