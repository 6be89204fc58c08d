#include "dictation/capture.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/log.hpp"

namespace bm::dictation {

namespace audio = platform::audio;
using audio::SampleFormat;

template <SampleFormat Format>
void on_input_data(CaptureCallback& state, const audio::InputData& data) {
  std::vector<float> converted;
  std::span<const float> floats;
  if constexpr (Format == SampleFormat::F32) {
    floats = data.as<float>();
  } else {
    constexpr auto convert = [](auto x) -> float {
      if constexpr (Format == SampleFormat::I16) return static_cast<float>(x) / 32768.0F;
      if constexpr (Format == SampleFormat::I24) return static_cast<float>(x) * 0x1p-23F;
      if constexpr (Format == SampleFormat::I32) return static_cast<float>(x) * 0x1p-31F;
      if constexpr (Format == SampleFormat::U16) return (static_cast<float>(x) - 32768.0F) * 0x1p-15F;
      if constexpr (Format == SampleFormat::F64) return static_cast<float>(x);
    };
    using Sample = std::conditional_t<
        Format == SampleFormat::I16, std::int16_t,
        std::conditional_t<Format == SampleFormat::U16, std::uint16_t,
                           std::conditional_t<Format == SampleFormat::F64, double, std::int32_t>>>;
    const auto samples = data.as<Sample>();
    converted.resize(samples.size());
    std::transform(samples.begin(), samples.end(), converted.begin(), convert);
    floats = converted;
  }
  // Mono input goes to the resampler as it stands.
  std::vector<float> mono;
  if (state.channels > 1) {
    mono = speech::downmix(floats, state.channels);
    floats = mono;
  }
  std::vector<float> chunk = state.resampler.resample(floats);
  if (!chunk.empty()) (void)state.audio.send(std::move(chunk));
}

// The template is defined in this source file, so each format that other files may call needs an
// instantiation here.
template void on_input_data<SampleFormat::I16>(CaptureCallback&, const audio::InputData&);
template void on_input_data<SampleFormat::I24>(CaptureCallback&, const audio::InputData&);
template void on_input_data<SampleFormat::I32>(CaptureCallback&, const audio::InputData&);
template void on_input_data<SampleFormat::U16>(CaptureCallback&, const audio::InputData&);
template void on_input_data<SampleFormat::F32>(CaptureCallback&, const audio::InputData&);
template void on_input_data<SampleFormat::F64>(CaptureCallback&, const audio::InputData&);

// Must accept exactly the formats data_callback handles, because run_capture relies on this check
// when it dereferences that function's result.
bool capture_supports(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64:
      return true;
    default:
      return false;
  }
}

void on_capture_error(const audio::AudioError& error) {
  log::warn(kCaptureLogTarget, "[Dictation] capture error: {}", error.description);
}

MicError classify_mic_error(const audio::AudioError& error) {
  const std::string& message = error.description;
  if (error.kind == audio::ErrorKind::device_busy) return {"mic-in-use", message};
  if (error.kind == audio::ErrorKind::permission_denied) return {"mic-permission", message};
  const std::string lower = base::ascii_lower(message);
  const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("permission") || has("not authorized") || has("denied")) return {"mic-permission", message};
  if (has("busy") || has("in use")) return {"mic-in-use", message};
  return {"mic-failed", message};
}

namespace {

// The data callback for the configuration's format; none for a format capture cannot read.
std::optional<audio::DataCallback> data_callback(const audio::StreamConfig& config, AudioSender audio) {
  auto state = std::make_shared<CaptureCallback>(
      CaptureCallback{std::move(audio), speech::Resampler(config.sample_rate), config.channels});
  const auto bind = [&state]<SampleFormat Format>() -> audio::DataCallback {
    return [state](const audio::InputData& data) { on_input_data<Format>(*state, data); };
  };
  switch (config.sample_format) {
    case SampleFormat::I16: return bind.operator()<SampleFormat::I16>();
    case SampleFormat::I24: return bind.operator()<SampleFormat::I24>();
    case SampleFormat::I32: return bind.operator()<SampleFormat::I32>();
    case SampleFormat::U16: return bind.operator()<SampleFormat::U16>();
    case SampleFormat::F32: return bind.operator()<SampleFormat::F32>();
    case SampleFormat::F64: return bind.operator()<SampleFormat::F64>();
    default: return std::nullopt;
  }
}

}  // namespace

void run_capture(platform::OnceSender<CaptureStart> start, AudioSender audio,
                 platform::OnceReceiver<StopMessage> stop) {
  const audio::Device device = audio::default_input_device();
  auto config = device.default_input_config();
  if (!config) {
    start.send(classify_mic_error(config.error()));
    return;
  }
  const audio::StreamConfig& chosen = config.value();
  if (!capture_supports(chosen.sample_format)) {
    start.send(MicError{"mic-failed", fmt::format("unsupported sample format {}", audio::format_name(chosen.sample_format))});
    return;
  }
  auto on_data = data_callback(chosen, std::move(audio));
  auto stream = device.build_input_stream(chosen, std::move(*on_data), &on_capture_error);
  if (!stream) {
    start.send(classify_mic_error(stream.error()));
    return;
  }
  if (auto playing = stream.value()->play(); !playing) {
    start.send(classify_mic_error(playing.error()));
    return;  // the stream is dropped on the way out
  }
  start.send(base::Done{});
  // Until the stop message, or its sender gone: either way the CaptureHandle was dropped.
  while (!stop.settled()) (void)stop.wait_for(std::chrono::hours(24));
}

CaptureHandle::~CaptureHandle() {
  // The stop message must go out before the join, since run_capture waits for it and the join
  // would otherwise block.
  if (stop_sender_) {
    stop_sender_->send(StopMessage{});
    stop_sender_.reset();
  }
  if (capture_thread_) {
    if (capture_thread_->joinable()) capture_thread_->join();
    capture_thread_.reset();
  }
}

}  // namespace bm::dictation
