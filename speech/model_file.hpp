#pragma once
// The structure of a whisper.cpp model file ("ggml" format), as far as the engine relies on it:
// the magic, eleven hyperparameters, the mel filters, the vocabulary and one record per tensor
// with the names and shapes whisper.cpp's loader expects.
//
// whisper.cpp trusts the file: a header cut short, an unknown weight type, an absurd layer count
// or trailing bytes after the last tensor abort or crash the process, and some damaged files load
// as empty models. `check_model_file` walks the whole file against its size first, so a damaged
// model becomes an error text instead.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace speech {

inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"

// In file order.
struct ModelHparams {
  std::int32_t n_vocab = 51865;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 384;
  std::int32_t n_audio_head = 6;
  std::int32_t n_audio_layer = 4;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 384;
  std::int32_t n_text_head = 6;
  std::int32_t n_text_layer = 4;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 1;  // ggml file type (F16), plus 1000 times the quantisation version
};

// The number of frequency bins of each mel filter in every published model.
inline constexpr std::int32_t kMelFftBins = 201;

// One tensor the loader expects: its name, ggml type and shape (ne0, ne1, ne2).
struct TensorSpec {
  std::string name;
  int type = 0;  // enum ggml_type
  std::array<std::int64_t, 3> ne{1, 1, 1};
};

// The ggml type of the large weight matrices for a file type, or none for a file type whisper.cpp
// does not know.
std::optional<int> weight_type(std::int32_t ftype);

// Every tensor of a model with these hyperparameters (which must have passed the header check).
std::vector<TensorSpec> expected_tensors(const ModelHparams& hparams);

// The size in bytes of a tensor's data, or none when its first dimension does not fit the type's
// block size.
std::optional<std::uint64_t> tensor_bytes(int type, const std::array<std::int64_t, 3>& ne);

// Success when the file is a complete, consistent model; otherwise why it is not (one sentence).
base::Status check_model_file(const std::filesystem::path& path);

}  // namespace speech
