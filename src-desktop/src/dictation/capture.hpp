#pragma once
// The microphone as 16 kHz mono chunks for one dictation session. `run_capture` is the body of
// the session's capture thread: it opens the default input device in the device's own format,
// reports once whether capture started, and keeps the stream until it is told to stop. The
// stream's data callback (`on_input_data`, on the audio layer's worker) converts, mixes down,
// resamples and queues; it takes no lock and never waits.
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "speech/audio.hpp"
#include "dictation/audio_channel.hpp"
#include "platform/audio.hpp"
#include "platform/channel.hpp"

namespace bm::dictation {

inline constexpr std::string_view kCaptureLogTarget = "brindlemoorix_desktop_lib::dictation::capture";

struct MicError {
  std::string code;  // "mic-in-use", "mic-permission" or "mic-failed"
  std::string message;

  // "{code}: {message}"
  std::string text() const { return code + ": " + message; }
  bool operator==(const MicError&) const = default;
};

// What the capture thread reports once: whether capture started.
using CaptureStart = base::Result<base::Done, MicError>;
using StopMessage = std::monostate;

// The data callback's state, owned by the stream.
struct CaptureCallback {
  AudioSender audio;
  speech::Resampler resampler;
  unsigned channels = 1;
};

// One block of the device's samples in format `Format`: to floats, to mono, to 16 kHz, queued
// as one chunk (an empty result, or a decode thread that has gone, drops it).
template <platform::audio::SampleFormat Format>
void on_input_data(CaptureCallback& state, const platform::audio::InputData& data);

// Formats the capture reads: I16, I24, I32, U16, F32, F64.
bool capture_supports(platform::audio::SampleFormat format);

// Logs an error the audio layer met while the stream runs; the layer recovers on its own.
void on_capture_error(const platform::audio::AudioError& error);

MicError classify_mic_error(const platform::audio::AudioError& error);

// The capture thread's body. Its only outputs are the one start message, the chunks and log
// lines; it ends once `stop` gets its message or its sender is gone.
void run_capture(platform::OnceSender<CaptureStart> start, AudioSender audio,
                 platform::OnceReceiver<StopMessage> stop);

// Held by the decode thread; dropping it stops the capture thread and waits for it.
class CaptureHandle {
 public:
  CaptureHandle(platform::OnceSender<StopMessage> stop_sender, std::thread capture_thread)
      : stop_sender_(std::move(stop_sender)), capture_thread_(std::move(capture_thread)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

 private:
  std::optional<platform::OnceSender<StopMessage>> stop_sender_;
  std::optional<std::thread> capture_thread_;
};

}  // namespace bm::dictation
