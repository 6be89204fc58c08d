#include "speech/tools/tiny_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

namespace speech::tools {

namespace {

constexpr std::int32_t kHelloToken = 1000;
constexpr std::int32_t kEndOfText = 50257;  // in a multilingual vocabulary

std::string token_text(std::int32_t id) {
  // Ordinary tokens become short words; ids from the end-of-text token on are special tokens.
  // whisper.cpp looks up the single blank (GPT-2's token 220) when it suppresses blanks.
  if (id >= 50257) return fmt::format("<|{}|>", id);
  if (id == 220) return " ";
  if (id == kHelloToken) return " hello";
  std::string word = " w";
  for (std::int32_t n = id; ; n /= 26) {
    word += static_cast<char>('a' + n % 26);
    if (n < 26) break;
  }
  return word;
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb"), &std::fclose) {}
  bool ok() const { return file_ && ok_; }
  void bytes(const void* data, std::size_t n) {
    if (file_ && ok_) ok_ = std::fwrite(data, 1, n, file_.get()) == n;
  }
  template <class T>
  void value(T v) { bytes(&v, sizeof v); }
  bool close() {
    const bool closed = file_ && std::fclose(file_.release()) == 0;
    return closed && ok_;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  bool ok_ = true;
};

// xorshift32: the same weights on every run for the same seed.
struct Noise {
  std::uint32_t state;
  float next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (static_cast<float>(state % 20001U) / 10000.0F - 1.0F) * 0.1F;
  }
};

// How many dimensions a tensor record lists: trailing ones are left out.
std::int32_t record_dims(const TensorSpec& spec) { return spec.ne[2] > 1 ? 3 : spec.ne[1] > 1 ? 2 : 1; }

std::uint64_t vocab_entry_bytes(std::int32_t n_words) {
  std::uint64_t total = 0;
  for (std::int32_t id = 0; id < n_words; ++id) total += 4 + token_text(id).size();
  return total;
}

}  // namespace

std::uint64_t tiny_model_size(const TinyModelOptions& options) {
  const ModelHparams& h = options.hparams;
  std::uint64_t size = 4 + 11 * 4;                                          // magic, hparams
  size += 8 + std::uint64_t{4} * static_cast<std::uint64_t>(h.n_mels) * kMelFftBins;  // filters
  size += 4 + vocab_entry_bytes(h.n_vocab);
  for (const auto& spec : expected_tensors(h)) {
    size += 12 + 4 * static_cast<std::uint64_t>(record_dims(spec)) + spec.name.size();
    size += tensor_bytes(spec.type, spec.ne).value_or(0);
  }
  return size;
}

base::Status write_tiny_model(const std::filesystem::path& path,
                              const TinyModelOptions& options) {
  const ModelHparams& h = options.hparams;
  const std::uint64_t natural = tiny_model_size(options);
  const std::uint64_t size = options.exact_size.value_or(natural);
  if (size < natural)
    return base::failure(fmt::format("a tiny model takes at least {} bytes, not {}", natural, size));
  const std::uint64_t padding = size - natural;

  Writer out(path);
  if (!out.ok()) return base::failure(std::error_code(errno, std::generic_category()).message());
  out.value(kGgmlMagic);
  for (std::int32_t v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer,
                         h.n_text_ctx, h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels, h.ftype})
    out.value(v);

  out.value(h.n_mels);
  out.value(kMelFftBins);
  for (std::int32_t i = 0; i < h.n_mels * kMelFftBins; ++i)
    out.value(static_cast<float>((i % kMelFftBins) == (i / kMelFftBins) * 2 ? 0.02 : 0.0));

  // The last entry is a timestamp token, which never reaches the text: it carries the padding.
  out.value(h.n_vocab);
  for (std::int32_t id = 0; id < h.n_vocab; ++id) {
    std::string word = token_text(id);
    if (id == h.n_vocab - 1) word.append(padding, '.');
    out.value(static_cast<std::uint32_t>(word.size()));
    out.bytes(word.data(), word.size());
  }

  Noise noise{options.seed == 0 ? 1U : options.seed};
  std::vector<char> data;
  for (const auto& spec : expected_tensors(h)) {
    const std::int32_t dims = record_dims(spec);
    out.value(dims);
    out.value(static_cast<std::int32_t>(spec.name.size()));
    out.value(static_cast<std::int32_t>(spec.type));
    for (std::int32_t d = 0; d < dims; ++d) out.value(static_cast<std::int32_t>(spec.ne[static_cast<std::size_t>(d)]));
    out.bytes(spec.name.data(), spec.name.size());

    const bool norm = spec.name.find("ln") != std::string::npos;  // layer norms: 1 and 0
    const bool weight = spec.name.ends_with(".weight");
    // The decoder's output is then nearly the all-ones vector, whose logits favour the end of
    // text, then " hello", far above every other token.
    const bool last_norm = spec.name.starts_with("decoder.ln.");
    const bool embedding = spec.name == "decoder.token_embedding.weight";
    const std::uint64_t count = static_cast<std::uint64_t>(spec.ne[0] * spec.ne[1] * spec.ne[2]);
    for (std::uint64_t i = 0; i < count; ++i) {
      float v = norm ? (weight ? 1.0F : 0.0F) : noise.next();
      if (last_norm) v = weight ? 0.001F : 1.0F;
      if (embedding) {
        const auto token = static_cast<std::int32_t>(i / static_cast<std::uint64_t>(spec.ne[0]));
        if (token == kEndOfText) v = 2.0F;
        if (token == kHelloToken) v = 1.8F;
      }
      if (spec.type == GGML_TYPE_F16) out.value(ggml_fp32_to_fp16(v));
      else out.value(v);
    }
  }
  if (!out.close()) return base::failure("the tiny model could not be written");
  return base::success();
}

}  // namespace speech::tools
