#pragma once
// A tiny whisper model for tests and benchmarks: a real ggml file with every tensor whisper.cpp
// expects, filled with small random weights, except that the decoder's last layer norm and the
// token embedding are set so that every transcription, whatever the audio, is the one word
// " hello" followed by the end of text. Random output would fail whisper's quality thresholds
// and make it decode each segment six times over at rising temperatures. It can be padded to an exact size (a model table row's, say), by lengthening a
// vocabulary entry the decoder never prints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "speech/model_file.hpp"

namespace speech::tools {

struct TinyModelOptions {
  ModelHparams hparams = tiny_hparams();
  std::optional<std::uint64_t> exact_size;  // pad the file to this many bytes
  std::uint32_t seed = 1;

  static ModelHparams tiny_hparams() {
    ModelHparams h;
    h.n_vocab = 51865;
    h.n_audio_state = h.n_text_state = 16;
    h.n_audio_head = h.n_text_head = 2;
    h.n_audio_layer = 2;
    h.n_text_layer = 1;
    h.ftype = 1;  // F16
    return h;
  }
};

// The size of the file without padding.
std::uint64_t tiny_model_size(const TinyModelOptions& options = {});

// The error says why the file could not be written.
base::Status write_tiny_model(const std::filesystem::path& path,
                              const TinyModelOptions& options = {});

}  // namespace speech::tools
