#pragma once
// What on-device dictation takes from the application: its state, the shared ShellContext once
// start-up has produced it, the event emitter of the web views and the async runtime. A small
// value, copied into every task that needs it; everything it points to lives as long as the
// application.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "speech/fetch.hpp"
#include "dictation/state.hpp"
#include "platform/runtime.hpp"
#include "prepare/context.hpp"

namespace bm::dictation {

inline constexpr std::string_view kLogTarget = "brindlemoorix_desktop_lib::dictation";

// The ShellContext when start-up has succeeded, else null.
using ContextFn = std::function<std::shared_ptr<const prepare::ShellContext>()>;
// Emits an application-wide event with a JSON payload; failures are the emitter's to ignore.
using EventFn = std::function<void(std::string_view event, std::string json_payload)>;

struct DictationApp {
  DictationState* state = nullptr;
  ContextFn context;
  EventFn emit;
  platform::Runtime* runtime = nullptr;
  speech::FetchTiming timing{};  // tests shorten the download's waits
  // Called after a dictation language was chosen and saved, so that the tray can move its mark;
  // empty where there is no tray.
  std::function<void(const std::string& code)> on_language_selected;
};

}  // namespace bm::dictation
