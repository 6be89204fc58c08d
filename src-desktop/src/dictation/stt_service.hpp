#pragma once
// The application's side of the local speech-to-text service: the transcription function the
// server calls, and the start of the server with the background model fetch at start-up.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "dictation/app.hpp"
#include "speech/route.hpp"

namespace bm::dictation {

// One upload's transcription with the selected model. When the engine cannot be had, the
// selected model is fetched in the background and the load error is returned unchanged.
// Blocking (the server calls it on the blocking pool).
base::Result<std::string> transcribe_for_server(const DictationApp& app,
                                                const std::optional<std::string>& dictation_language,
                                                std::span<const float> samples,
                                                const std::optional<std::string>& request_language);

// The TranscribeFn over `app`, with DICTATION_LANGUAGE read once, now.
speech::TranscribeFn make_transcribe_fn(const DictationApp& app);

// Sends the speech library's log lines into the application's log (idempotent).
void route_library_log();

// Transcriptions the server lets decode at once: as many as the CPUs this process may use hold
// decodes of transcription_threads() each, at least one.
std::size_t decodes_at_once();

// Start-up's dictation step: routes the library's log lines into the application's log; when the
// context has a local speech-to-text port, starts the server on it and, unless DICTATION_ON_DEVICE
// is "0", "off" or "false", a background fetch of the selected model. Neither is waited for.
void start_local_stt(const DictationApp& app, const prepare::ShellContext& context);

}  // namespace bm::dictation
