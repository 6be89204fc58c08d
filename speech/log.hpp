#pragma once
// The library's log lines. The application points them at its own log once at start; until
// then they go to standard error.
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace speech {

enum class LogLevel { error, warn, info, debug };

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces where the lines go; an empty sink restores standard error. Returns the previous sink.
LogSink set_log_sink(LogSink sink);

void log_line(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace speech
