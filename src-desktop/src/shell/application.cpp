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

// GLib counts a NUL byte as invalid, but U+0000 is a character like any other control character
// (written "\u0000"): only the pieces between NULs are repaired.
std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = text.find('\0', start);
    const std::size_t end = nul == std::string::npos ? text.size() : nul;
    const char* piece = text.data() + start;
    const auto length = static_cast<gssize>(end - start);
    if (g_utf8_validate(piece, length, nullptr)) {
      out.append(piece, static_cast<std::size_t>(length));
    } else {
      char* fixed = g_utf8_make_valid(piece, length);
      out += fixed;
      g_free(fixed);
    }
    if (nul == std::string::npos) return out;
    out += '\0';
    start = nul + 1;
  }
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
