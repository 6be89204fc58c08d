#pragma once
// A dictation session: the capture thread (with the audio layer's worker) and the decode thread.
// The decode thread segments the stream by voice activity, transcribes each finished segment
// (and, while it keeps up with real time, the open one about once a second), and sends the texts
// to the web view; it ends on its stop flag, its limits, or the capture side going away.
//
// The web view sees exactly one `dictation://ready` first and one `dictation://ended` last per
// session. The decode thread never takes the `session` lock: the exit sequence joins it while
// holding that lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dictation/app.hpp"
#include "dictation/audio_channel.hpp"
#include "dictation/capture.hpp"
#include "dictation/state.hpp"
#include "speech/transcriber.hpp"
#include "speech/vad.hpp"

namespace bm::dictation {

inline constexpr std::string_view kReadyEvent = "dictation://ready";
inline constexpr std::string_view kPartialEvent = "dictation://partial";
inline constexpr std::string_view kFinalEvent = "dictation://final";
inline constexpr std::string_view kErrorEvent = "dictation://error";
inline constexpr std::string_view kEndedEvent = "dictation://ended";

inline constexpr std::string_view kInUse = "mic-in-use: dictation is already running";

// The decode thread's clock limits; tests scale them.
struct SessionLimits {
  std::chrono::milliseconds max_duration{300000};  // the whole session
  std::chrono::milliseconds idle{15000};           // without a recognised text
  std::chrono::milliseconds partial_interval{1000};
  std::chrono::milliseconds chunk_wait{100};
};

// The segmenter settings of a session (utterances of at most 30 s).
speech::SegmenterConfig session_segmenter_config();

// {"reason": reason}, {"text": text}, {"code": "transcribe", "fatal": false, "message": text}
std::string ended_payload(std::string_view reason);
std::string text_payload(std::string_view text);
std::string transcribe_error_payload(std::string_view message);

// A session is in the slot and its decode thread has not finished.
bool session_active(DictationState& state);

// Opens the microphone and starts the decode thread; blocking until the microphone has opened.
// `started_generation` is the stop generation the start saw at its beginning: a stop that came
// in since ends the new session at once. Errors are "{code}: {message}" of the MicError.
base::Status start_session(const DictationApp& app, DictationState& state,
                           std::shared_ptr<const speech::Transcriber> engine,
                           std::optional<std::string> language, std::uint64_t started_generation,
                           const SessionLimits& limits = {});

// The decode thread's body. `finished` is set just before the ended event goes out.
void run_decoder(DictationApp app, AudioReceiver audio, std::optional<CaptureHandle> capture,
                 std::shared_ptr<const speech::Transcriber> engine, std::optional<std::string> language,
                 std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<std::atomic<bool>> finished,
                 SessionLimits limits);

// The engine's text (possibly empty); none after a failure, which goes to the web view as a
// non-fatal error event.
std::optional<std::string> transcribe_segment(const speech::Transcriber& engine, std::span<const float> samples,
                                              const std::optional<std::string>& language, const DictationApp& app);

}  // namespace bm::dictation
