#pragma once
// ALSA devices made for tests: an ALSA configuration of the test's own (ALSA_CONFIG_PATH) whose
// "default" reads raw samples from a file, behind a plug whose fixed slave format makes it a
// device with one native configuration. A file is read as fast as it is asked for; a named pipe
// filled at real-time pace by `PacedSource` behaves like a microphone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "speech/tests/support.hpp"

namespace bm::dictation::testing {

// Writes the configuration and points ALSA_CONFIG_PATH at it. `alsa_format` is an ALSA format
// name (S16_LE, FLOAT_LE, U8, ...).
inline std::filesystem::path write_alsa_config(const std::filesystem::path& dir, const std::filesystem::path& infile,
                                               const std::string& alsa_format, unsigned rate, unsigned channels) {
  static std::atomic<int> serial{0};
  const auto path = dir / fmt::format("asound-{}.conf", serial++);
  speech::testing::write_file(
      path, fmt::format("pcm.default {{ type plug slave {{ pcm {{ type file slave.pcm {{ type null }} file \"/dev/null\" "
                        "infile \"{}\" format \"raw\" }} format {} rate {} channels {} }} }}\n",
                        infile.string(), alsa_format, rate, channels));
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

// 16-bit little-endian bytes of float samples in [-1, 1].
inline std::string s16_bytes(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0F, 1.0F) * 32767.0F));
    std::memcpy(bytes.data() + 2 * i, &v, 2);
  }
  return bytes;
}

inline std::vector<float> tone(double seconds, float amplitude = 0.3F, unsigned rate = 16000) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 440 / rate));
  return samples;
}

// `text` spoken by espeak-ng, as 16 kHz mono samples (converted by sox).
inline std::vector<float> speech(const speech::testing::TempDir& dir, const std::string& text) {
  const auto wav = dir / "speech.wav";
  const auto wav16 = dir / "speech16.wav";
  if (!speech::testing::speak(wav, text)) return {};
  if (!speech::testing::run("sox " + speech::testing::quote(wav.string()) + " -r 16000 -c 1 " +
                                 speech::testing::quote(wav16.string())))
    return {};
  return speech::testing::sox_float_samples(wav16);
}

// A named pipe fed at real-time pace (16 kHz mono S16_LE, 20 ms a write): the script first, then
// silence until the source is dropped. Every reader that opens the pipe (ALSA opens the device
// once to learn its configuration, then for the stream) gets the script from where it stands.
class PacedSource {
 public:
  PacedSource(const std::filesystem::path& fifo, std::vector<float> script) : fifo_(fifo) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not end the test
    ::mkfifo(fifo.c_str(), 0600);
    bytes_ = s16_bytes(script);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedSource() {
    done_ = true;
    // Unblocks an open that still waits for a reader.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  PacedSource(const PacedSource&) = delete;
  PacedSource& operator=(const PacedSource&) = delete;

  // Seconds of the script written so far.
  double written_seconds() const { return static_cast<double>(position_.load()) / 32000.0; }

 private:
  void run() {
    constexpr std::size_t kPiece = 640;  // 20 ms
    const std::string silence(kPiece, '\0');
    while (!done_) {
      const int fd = ::open(fifo_.c_str(), O_WRONLY);
      if (fd < 0) return;
      auto next = std::chrono::steady_clock::now();
      while (!done_) {
        const std::size_t at = position_.load();
        const char* data = at < bytes_.size() ? bytes_.data() + at : silence.data();
        const std::size_t size = at < bytes_.size() ? std::min(kPiece, bytes_.size() - at) : kPiece;
        if (::write(fd, data, size) < 0) break;  // the reader went away
        if (at < bytes_.size()) position_ += size;
        next += std::chrono::microseconds(size * 1000000 / 32000);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    }
  }

  std::filesystem::path fifo_;
  std::string bytes_;
  std::atomic<std::size_t> position_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace bm::dictation::testing
