// Damage to a whisper model file: the input is a list of patches (offset, byte) applied to a
// generated tiny model, half of them aimed at the structural bytes (header, vocabulary lengths,
// tensor record heads), plus an optional cut. Whatever the structure check lets through must
// load in whisper.cpp without ending the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech/engine.hpp"
#include "speech/model_file.hpp"
#include "speech/tools/tiny_model.hpp"

namespace {

struct Base {
  std::string bytes;
  std::vector<std::size_t> structural;  // offsets worth aiming at
};

const Base& base_model() {
  static const Base b = [] {
    Base made;
    const std::string path = fmt::format("/tmp/fuzz-model-{}.bin", getpid());
    if (!speech::tools::write_tiny_model(path)) std::abort();
    FILE* f = std::fopen(path.c_str(), "rb");
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) made.bytes.append(buffer, n);
    std::fclose(f);
    std::remove(path.c_str());
    // The header and mel block head, the vocabulary count and first entries.
    const std::size_t vocab = 4 + 44 + 8 + 80 * 201 * 4;
    for (std::size_t i = 0; i < 56; ++i) made.structural.push_back(i);
    for (std::size_t i = vocab; i < vocab + 64; ++i) made.structural.push_back(i);
    // Every tensor record's head.
    std::int32_t words = 0;
    std::memcpy(&words, &made.bytes[vocab], 4);
    std::size_t at = vocab + 4;
    for (std::int32_t i = 0; i < words; ++i) {
      std::uint32_t len = 0;
      std::memcpy(&len, &made.bytes[at], 4);
      at += 4 + len;
    }
    for (const auto& spec : speech::expected_tensors(speech::tools::TinyModelOptions::tiny_hparams())) {
      for (std::size_t i = 0; i < 24; ++i) made.structural.push_back(at + i);
      std::int32_t dims = 0;
      std::int32_t name_len = 0;
      std::memcpy(&dims, &made.bytes[at], 4);
      std::memcpy(&name_len, &made.bytes[at + 4], 4);
      at += 12 + 4 * static_cast<std::size_t>(dims) + static_cast<std::size_t>(name_len) +
            speech::tensor_bytes(spec.type, spec.ne).value_or(0);
    }
    return made;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Base& b = base_model();
  std::string file = b.bytes;
  std::size_t i = 0;
  if (size >= 4 && data[0] == 0xff) {  // a cut (or an extension) of the file first
    const std::uint32_t cut = static_cast<std::uint32_t>(data[1]) << 16 | static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    file.resize(cut % (file.size() + 64));
    i = 4;
  }
  for (; i + 5 <= size && !file.empty(); i += 5) {
    std::uint32_t where = 0;
    std::memcpy(&where, data + i, 4);
    const std::size_t at = (where & 1U) ? b.structural[(where >> 1) % b.structural.size()] : (where >> 1) % file.size();
    if (at < file.size()) file[at] = static_cast<char>(data[i + 4]);
  }

  const int fd = memfd_create("model", 0);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < file.size();) {
    const ssize_t n = write(fd, file.data() + done, file.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (speech::check_model_file(path)) {
    const auto loaded = speech::load_whisper(path);
    if (loaded && !*loaded) std::abort();
  }
  close(fd);
  return 0;
}
