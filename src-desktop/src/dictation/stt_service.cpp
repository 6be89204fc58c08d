/*
 * Connects the local speech-to-text server to the application's engine, settings, log and thread
 * pools. start_local_stt works out the server's limits and spawns it with a transcribe function,
 * and may spawn an early download of the selected model. Each request then goes through
 * transcribe_for_server, which borrows the engine from the slot that dictation uses too.
 */
#include "dictation/stt_service.hpp"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "base/text.hpp"
#include "dictation/download.hpp"
#include "speech/engine.hpp"
#include "dictation/engine_slot.hpp"
#include "speech/log.hpp"
#include "speech/models.hpp"
#include "speech/server.hpp"
#include "dictation/settings.hpp"
#include "platform/log.hpp"
#include "platform/open_files.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

namespace {

asio::awaitable<void> fetch_selected_model(DictationApp app) {
  (void)co_await ensure_model(std::move(app));  // its failure is logged by the download
}

// Takes its arguments by value: they must live in the coroutine, which runs on after
// start_local_stt has returned.
asio::awaitable<void> serve(std::uint16_t port, speech::TranscribeFn transcribe, speech::ServerPools pools,
                            speech::ServerLimits limits) {
  (void)co_await speech::serve_local_stt(port, std::move(transcribe), pools, limits);
}

}  // namespace

base::Result<std::string> transcribe_for_server(const DictationApp& app,
                                                const std::optional<std::string>& dictation_language,
                                                std::span<const float> samples,
                                                const std::optional<std::string>& request_language) {
  const auto loaded = load_engine(*app.state);
  if (!loaded) {  // load_engine gives a failure, never an empty engine
    // The request fails at once instead of waiting for the download; a later one can succeed.
    // Repeated failures do not fetch in parallel, because download_model lets one download run at
    // a time.
    app.runtime->spawn(fetch_selected_model(app));
    return base::Failure{loaded.error()};
  }
  // The saved language is read for each request, so a change applies without a restart.
  const auto language = speech::pick_language(speech::read_language(prepare::state_root()),
                                                   request_language, dictation_language);
  // loaded holds a share of the engine, which keeps it alive through the decode even if the slot
  // is refilled meanwhile.
  return (*loaded)->transcribe(samples, language);
}

speech::TranscribeFn make_transcribe_fn(const DictationApp& app) {
  // DICTATION_LANGUAGE is read once, when the function is built, and stays fixed for its lifetime.
  return [app, language = setting_value(app.context, "DICTATION_LANGUAGE")](
             std::span<const float> samples, const std::optional<std::string>& request_language) {
    return transcribe_for_server(app, language, samples, request_language);
  };
}

void route_library_log() {
  speech::set_log_sink([](speech::LogLevel level, std::string_view target, std::string_view message) {
    const log::Level ours = level == speech::LogLevel::error  ? log::Level::error
                            : level == speech::LogLevel::warn ? log::Level::warn
                            : level == speech::LogLevel::info ? log::Level::info
                                                                   : log::Level::debug;
    log::write(ours, target, message);
  });
}

std::size_t decodes_at_once() {
  const unsigned threads = static_cast<unsigned>(std::max(1, speech::transcription_threads()));
  // With 8 CPUs and 4 threads per decode this gives 2; with 2 CPUs the division gives 0 and is
  // raised to 1.
  return std::max(1U, platform::usable_cpus() / threads);
}

void start_local_stt(const DictationApp& app, const prepare::ShellContext& context) {
  // Done before the port test, so library messages reach the log even when no server is started.
  route_library_log();
  if (!context.stt_port) return;
  speech::ServerLimits limits;
  // A dictation start loads its engine on the same pool: however many decodes the CPUs would
  // allow, one of its threads stays free for that.
  const std::size_t spare = app.runtime->speech_threads() > 1 ? app.runtime->speech_threads() - 1 : 1;
  // With 4 pool threads spare is 3, so 6 possible decodes are cut to 3; a pool of one thread still
  // gets 1.
  limits.max_decodes = std::min(decodes_at_once(), spare);
  // Within the open-files limit in force, with room left for the rest of the application.
  limits.max_connections = speech::connection_cap(platform::open_files_limit());
  const speech::ServerPools pools{app.runtime->blocking(), app.runtime->speech()};
  app.runtime->spawn(serve(*context.stt_port, make_transcribe_fn(app), pools, limits));
  const auto on_device = setting_value(app.context, "DICTATION_ON_DEVICE");
  const std::string off = on_device ? base::ascii_lower(*on_device) : std::string();
  // An unset value means on. Turning it off skips just this early download: a request that finds
  // no engine still starts one.
  if (!on_device || (off != "0" && off != "off" && off != "false")) app.runtime->spawn(fetch_selected_model(app));
}

}  // namespace bm::dictation
