#include "shell/application.hpp"

#include <glib.h>

#include "shell/exit.hpp"

namespace bm::shell {

Application::Application(platform::App& framework)
    : app(framework),
      exit({
          [this] {
            for (platform::Window* window : app.windows()) window->hide();
          },
          [this] { shutdown(*this); },
          [this](int code) { app.exit(code); },
      }) {}

namespace {

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

}  // namespace

std::string status_json(const ShellStatus& status) {
  ShellStatus clean = status;
  if (clean.phase) clean.phase = valid_utf8(*clean.phase);
  if (clean.message) clean.message = valid_utf8(*clean.message);
  for (auto& line : clean.log_tail) line = valid_utf8(line);
  for (auto& note : clean.degraded) note = valid_utf8(note);
  return serialize_status(clean);
}

nlohmann::json status_value(const ShellStatus& status) {
  return nlohmann::json::parse(status_json(status));
}

void emit_status(Application& shell, const ShellStatus& status) {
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
  return app;
}

void notify(Application& shell, const std::string& text) {
  (void)shell.app.notify(text);
}

}  // namespace bm::shell
