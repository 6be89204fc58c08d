#include "speech/wav.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "speech/audio.hpp"

namespace speech {
namespace {

static_assert(std::endian::native == std::endian::little, "WAV fields are read in place");

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) |
         (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

std::vector<float> pcm16_samples(std::string_view data) {
  std::vector<float> out(data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto sample = static_cast<std::int16_t>(u16_at(data, i * 2));
    out[i] = static_cast<float>(sample) * 0x1p-15f;
  }
  return out;
}

std::vector<float> float32_samples(std::string_view data) {
  std::vector<float> out(data.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
  return out;
}

base::Result<WavAudio> convert(const Format& format, std::string_view data) {
  std::vector<float> samples;
  if (format.tag == 1 && format.bits == 16) {
    samples = pcm16_samples(data);
  } else if (format.tag == 3 && format.bits == 32) {
    samples = float32_samples(data);
  } else {
    return base::Failure{fmt::format("unsupported WAV format {}/{} bit", format.tag, format.bits)};
  }
  if (format.rate < 8000 || format.rate > 192000) {
    return base::Failure{fmt::format("unsupported sample rate {} Hz", format.rate)};
  }
  const unsigned channels = format.channels == 0 ? 1u : format.channels;
  return WavAudio{downmix(samples, channels), format.rate};
}

}  // namespace

base::Result<WavAudio> read_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return base::Failure{"not a RIFF/WAVE file"};
  }
  Format format;
  // Offsets are kept in 64 bits so that a chunk size near 4 GiB cannot wrap them.
  std::uint64_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(static_cast<std::size_t>(at), 4);
    const std::uint32_t size = u32_at(bytes, static_cast<std::size_t>(at + 4));
    const std::uint64_t body = at + 8;
    if (id == "data") {
      const std::uint64_t left = bytes.size() - body;
      const std::uint64_t usable = size < left ? size : left;
      return convert(format, bytes.substr(static_cast<std::size_t>(body),
                                          static_cast<std::size_t>(usable)));
    }
    if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
      const auto b = static_cast<std::size_t>(body);
      format = {u16_at(bytes, b), u16_at(bytes, b + 2), u32_at(bytes, b + 4),
                u16_at(bytes, b + 14)};
    }
    at = body + size + (size % 2);
  }
  return base::Failure{"no data chunk"};
}

}  // namespace speech
