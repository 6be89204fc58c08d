/*
 * Runs a dictation session from opening the microphone to the ended event. start_session starts
 * the capture thread, waits for its report on the microphone, then starts the decode thread and
 * puts the session in the state's slot. From there run_decoder pulls audio chunks, feeds the
 * segmenter and emits texts until a stop, a limit or a closed channel ends it. The slot and the
 * decode thread share just two atomics, one asking for the stop and one telling that decoding is
 * over, so the thread needs no lock.
 */
#include "dictation/session.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "speech/vad.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace bm::dictation {

namespace {

using Clock = std::chrono::steady_clock;

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit(const DictationApp& app, std::string_view event, std::string payload) {
  if (app.emit) app.emit(event, std::move(payload));
}

// Transcribes each finished segment and sends its text as a final; true when one had text.
bool send_finals(const DictationApp& app, const speech::Transcriber& engine,
                 const std::vector<speech::Segment>& segments, const std::optional<std::string>& language) {
  bool recognised = false;
  for (const auto& segment : segments) {
    auto text = transcribe_segment(engine, segment, language, app);
    // A failed decode has already sent its error event, and the remaining segments are still
    // tried. Neither a failure nor an empty text counts as activity for the idle limit.
    if (!text || text->empty()) continue;
    recognised = true;
    emit(app, kFinalEvent, text_payload(*text));
  }
  return recognised;
}

// Transcribes the open segment as it stands and sends its text as a partial. False when that
// decode was slower than real time: partials are then off for the session.
bool send_partial(const DictationApp& app, const speech::Transcriber& engine, std::span<const float> open,
                  const std::optional<std::string>& language, Clock::time_point& last_partial,
                  Clock::time_point& last_activity) {
  // Set before the decode, so it serves both as the start of the timing below and as the start of
  // the next partial interval.
  last_partial = Clock::now();
  const float audio_seconds = static_cast<float>(open.size()) / 16000.0F;
  auto text = transcribe_segment(engine, open, language, app);
  if (text && !text->empty()) {
    // A partial with text holds off the idle limit just as a final does.
    last_activity = Clock::now();
    emit(app, kPartialEvent, text_payload(*text));
  }
  const float decode_seconds = std::chrono::duration<float>(Clock::now() - last_partial).count();
  // The decode may take 80% of the audio's length, with at least one second assumed: 32000 samples
  // are 2 s and allow 1.6 s, while 4800 samples (0.3 s) allow 0.8 s rather than 0.24 s.
  if (decode_seconds <= 0.8F * std::max(audio_seconds, 1.0F)) return true;
  log::info(kLogTarget, "[Dictation] Decoding is slower than real time here; partials off for this session");
  return false;
}

}  // namespace

speech::SegmenterConfig session_segmenter_config() {
  // At 16000 samples a second a frame of 480 is 30 ms. So 20 frames of end silence are 600 ms, 10
  // frames of speech are 300 ms, 7 frames of preroll are 210 ms, and 480000 samples are 30 s.
  return {.frame_len = 480,
          .end_silence_frames = 20,
          .min_speech_frames = 10,
          .max_segment_samples = 480000,
          .preroll_frames = 7,
          .min_threshold = 0.01F,
          .threshold_ratio = 3.0F};
}

std::string ended_payload(std::string_view reason) {
  return dump({{"reason", reason}});
}

std::string text_payload(std::string_view text) {
  return dump({{"text", text}});
}

std::string transcribe_error_payload(std::string_view message) {
  return dump({{"code", "transcribe"}, {"fatal", false}, {"message", message}});
}

bool session_active(DictationState& state) {
  std::lock_guard lock(state.session_mutex);
  // Reads the finished flag instead of joining, so the lock is held only briefly even while a
  // decode runs.
  return state.session && state.session->decode_thread && !state.session->decode_finished->load();
}

base::Status start_session(const DictationApp& app, DictationState& state,
                           std::shared_ptr<const speech::Transcriber> engine,
                           std::optional<std::string> language, std::uint64_t started_generation,
                           const SessionLimits& limits) {
  auto [audio_sender, audio_receiver] = make_audio_channel();
  auto [start_sender, start_receiver] = platform::make_oneshot<CaptureStart>();
  auto [stop_sender, stop_receiver] = platform::make_oneshot<StopMessage>();

  // A std::thread destroyed while joinable terminates the process, so each path below joins it,
  // detaches it or moves it into the CaptureHandle.
  std::thread capture_thread;
  try {
    capture_thread = platform::named_thread(
        "bm-capture", [start = std::move(start_sender), audio = std::move(audio_sender),
                       stop = std::move(stop_receiver)]() mutable {
          run_capture(std::move(start), std::move(audio), std::move(stop));
        });
  } catch (const std::system_error& error) {
    return base::failure(
        MicError{"mic-failed", fmt::format("the capture thread could not be started: {}", error.what())}.text());
  }

  while (!start_receiver.settled()) (void)start_receiver.wait_for(std::chrono::hours(24));
  const std::optional<CaptureStart> started = start_receiver.peek();
  // Settled without a value: the capture thread gave no report, neither a success nor a MicError.
  if (!started) {
    capture_thread.detach();
    return base::failure(MicError{"mic-failed", "the capture thread ended unexpectedly"}.text());
  }
  if (!*started) {
    capture_thread.join();
    return base::failure(started->error().text());
  }

  Session session;
  // Copies of the shared pointers go into the thread, so both flags outlive the Session object
  // when a later start replaces it.
  auto stop_flag = session.stop_flag;
  auto finished = session.decode_finished;
  try {
    // A thread that cannot be made destroys its callable: the CaptureHandle inside stops and
    // joins the capture thread, so the microphone is released before the error goes back.
    session.decode_thread.emplace(platform::named_thread(
        "bm-decode",
        [app, audio = std::move(audio_receiver),
         capture = std::optional<CaptureHandle>(std::in_place, std::move(stop_sender), std::move(capture_thread)),
         engine = std::move(engine), language = std::move(language), stop_flag, finished, limits]() mutable {
          run_decoder(std::move(app), std::move(audio), std::move(capture), std::move(engine), std::move(language),
                      std::move(stop_flag), std::move(finished), limits);
        }));
  } catch (const std::system_error& error) {
    return base::failure(
        MicError{"mic-failed", fmt::format("the decode thread could not be started: {}", error.what())}.text());
  }

  // If started_generation is 4 and the counter now reads 5, the stop flag is set before the
  // session is stored, and the decoder leaves its loop at the next test of the flag.
  std::lock_guard lock(state.session_mutex);
  // A stop (or the exit) that came while the microphone was opening found no session to stop.
  if (state.stop_generation.load() != started_generation) stop_flag->store(true);
  // The previous session's thread has finished or is finishing; nothing waits for it.
  if (state.session && state.session->decode_thread && state.session->decode_thread->joinable())
    state.session->decode_thread->detach();
  // Assigning over a Session whose thread is still joinable would terminate the process, hence the
  // detach first.
  state.session = std::move(session);
  return base::success();
}

void run_decoder(DictationApp app, AudioReceiver audio, std::optional<CaptureHandle> capture,
                 std::shared_ptr<const speech::Transcriber> engine, std::optional<std::string> language,
                 std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<std::atomic<bool>> finished,
                 SessionLimits limits) {
  const auto started = Clock::now();
  auto last_activity = started;
  // Sent before the stop flag is first read, so even a session stopped during its start gives the
  // page a ready and an ended event.
  emit(app, kReadyEvent, "{}");
  speech::Segmenter segmenter(session_segmenter_config());
  auto last_partial = Clock::now();
  bool partials = true;
  // Holds unless a break below sets another reason, since the loop condition fails only on the
  // stop flag.
  std::string_view reason = "stopped";

  while (!stop_flag->load()) {
    const auto now = Clock::now();
    if (now - started >= limits.max_duration) {
      reason = "max-duration";
      break;
    }
    // Measured from the last recognised text, not from the last sound: noise that yields no text
    // does not keep the session open.
    if (now - last_activity >= limits.idle) {
      reason = "idle";
      break;
    }
    // The bounded wait lets the stop flag and both limits be tested even when no audio arrives,
    // every 100 ms by default.
    auto chunk = audio.receive_for(limits.chunk_wait);
    if (!chunk) {
      if (audio.is_closed()) {
        reason = "error";
        break;
      }
      continue;  // the stop flag is read at the top
    }
    if (send_finals(app, *engine, segmenter.push(*chunk), language)) last_activity = Clock::now();
    if (partials && Clock::now() - last_partial >= limits.partial_interval && segmenter.in_speech() &&
        segmenter.speech_frames() >= segmenter.config().min_speech_frames)
      partials = send_partial(app, *engine, segmenter.open_segment(), language, last_partial, last_activity);
  }

  capture.reset();  // the capture thread stops its stream and ends: no chunk comes after this
  while (auto chunk = audio.try_receive()) (void)send_finals(app, *engine, segmenter.push(*chunk), language);
  // Speech still open at the end becomes a last final, so words spoken just before a stop are not
  // lost.
  if (auto tail = segmenter.flush()) (void)send_finals(app, *engine, {*tail}, language);

  // The engine is released before finished is set, and finished is set before the event: a page
  // that starts again on the ended event finds session_active false.
  engine.reset();
  finished->store(true);
  emit(app, kEndedEvent, ended_payload(reason));
}

std::optional<std::string> transcribe_segment(const speech::Transcriber& engine, std::span<const float> samples,
                                              const std::optional<std::string>& language, const DictationApp& app) {
  base::Result<std::string> result = engine.transcribe(samples, language);
  if (result) return std::move(*result);
  emit(app, kErrorEvent, transcribe_error_payload(result.error()));
  return std::nullopt;
}

}  // namespace bm::dictation
