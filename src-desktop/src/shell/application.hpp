#pragma once
// The one application object: the framework's App and the managed states, as plain members.
// Every part of the shell, and every subsystem the shell wires, reaches the states through it.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dictation/app.hpp"
#include "dictation/state.hpp"
#include "platform/app.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/states.hpp"
#include "shell/tray.hpp"
#include "records/status.hpp"

namespace bm::shell {

// The log target of the shell's own lines.
inline constexpr std::string_view kLogTarget = "brindlemoorix_desktop_lib";
inline constexpr std::string_view kSupervisorLogTarget = "brindlemoorix_desktop_lib::supervisor";
inline constexpr std::string_view kStatusEvent = "shell://status";

class Application {
 public:
  explicit Application(platform::App& app);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  platform::App& app;
  SupervisorState supervisor;
  ContextState context;
  // Set by `run` before the event loop starts (tests may leave it empty).
  std::shared_ptr<dictation::DictationState> dictation;
  // The model download's waits; tests shorten them.
  speech::FetchTiming fetch_timing;
  ExitSequence exit;
  // Set by the set-up step.
  SetOnce<TrayState> tray;
  TrayTimings tray_timings;
};

// The status as the JSON that both the event and the `shell_status` answer carry. Texts that are
// not valid UTF-8 (a child's log line, say) have their bad bytes replaced, so the page always
// gets a status it can read.
std::string status_json(const records::ShellStatus& status);
nlohmann::json status_value(const records::ShellStatus& status);

// Emits `shell://status` to every web view and in-process listener. Any thread.
void emit_status(Application& shell, const records::ShellStatus& status);

// The shared ShellContext once preparation has succeeded; none before, or after a failed start.
std::shared_ptr<const prepare::ShellContext> context(const Application& shell);

// What on-device dictation takes from the application (its state, the context, the event
// emitter, the runtime), for the dictation commands and the speech-to-text service.
dictation::DictationApp dictation_app(Application& shell);

// One desktop notification titled "Brindlemoorix"; a failure to show it is ignored. Any thread.
void notify(Application& shell, const std::string& text);

}  // namespace bm::shell
