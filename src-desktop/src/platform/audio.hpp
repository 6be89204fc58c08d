#pragma once
// Microphone capture over ALSA: the input device "default", the configuration it offers, and an
// input stream whose callbacks run on a worker thread of the stream's own.
//
// The data callback gets each block of interleaved frames in the stream's sample format; the
// error callback gets every problem met while the stream runs (an overrun is recovered here and
// reported once). Both run on the worker, never at the same time. Dropping the stream stops the
// worker and waits for it; no callback runs after that. The callbacks must not drop the stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace bm::platform::audio {

// The sample formats by the names this layer gives them ("I16", "U8", "DsdU16", ...). Signed
// 24-bit samples arrive sign-extended in 32 bits.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

std::string_view format_name(SampleFormat format);

struct StreamConfig {
  SampleFormat sample_format = SampleFormat::I16;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
};

enum class ErrorKind {
  device_busy,        // another program or stream holds the device
  permission_denied,  // the system refused access to it
  other,
};

struct AudioError {
  ErrorKind kind = ErrorKind::other;
  std::string description;
};

// One block of interleaved samples as the device delivered it; valid during the callback only.
struct InputData {
  SampleFormat format = SampleFormat::I16;
  const void* data = nullptr;
  std::size_t samples = 0;  // frames times channels

  // The samples as `T`, the type that holds the format (std::int32_t for I24).
  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

using DataCallback = std::function<void(const InputData& data)>;
using ErrorCallback = std::function<void(const AudioError& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts capture: the callbacks begin to run on the stream's worker.
  virtual base::Result<base::Done, AudioError> play() = 0;
};

class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // What the device offers natively, without ALSA's automatic conversions: a sample format
  // (the first it offers of F32, I16, I32, I24, U16, F64, then any other), the channel count
  // nearest 2 and the rate nearest 48000 Hz.
  base::Result<StreamConfig, AudioError> default_input_config() const;

  // Opens the device for capture with `config`; nothing runs before `play`.
  base::Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(const StreamConfig& config,
                                                                            DataCallback on_data,
                                                                            ErrorCallback on_error) const;

 private:
  std::string name_;
};

// The ALSA device "default" (ALSA_CONFIG_PATH can make it any device).
Device default_input_device();

}  // namespace bm::platform::audio
