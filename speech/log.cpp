/*
 * Passes each log line to a replaceable sink, or to standard error while the sink is empty, with
 * one mutex guarding both.
 */
#include "speech/log.hpp"

#include <cstdio>
#include <mutex>

namespace speech {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  const std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  const std::lock_guard lock(sink_mutex());
  if (current_sink()) {
    // The mutex stays held during the call, so lines arrive one at a time and a sink must not call
    // log_line or set_log_sink itself.
    current_sink()(level, target, message);
    return;
  }
  fmt::print(stderr, "[{}][{}] {}\n", level_name(level), target, message);
}

}  // namespace speech
