#pragma once
// The whisper.cpp speech engine: a model file loaded once into a context without decoding state,
// shared by every transcription; each transcription makes its own decoding state.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "speech/transcriber.hpp"

struct whisper_context;

namespace speech {

class WhisperTranscriber final : public Transcriber {
 public:
  explicit WhisperTranscriber(std::shared_ptr<whisper_context> context);

  base::Result<std::string> transcribe(std::span<const float> samples,
                                       const std::optional<std::string>& language) const override;

 private:
  std::shared_ptr<whisper_context> context_;
};

// Checks that this processor can run the engine and the file's structure, then loads it (CPU
// only, no flash attention, no token timestamps). Blocking. whisper.cpp's own log lines go to the
// library log at debug level, never to stdout. The engine, or the reason there is none.
base::Result<std::shared_ptr<const Transcriber>> load_whisper(const std::filesystem::path& model_file);

// The instruction sets of the processor that the engine's CPU code is built for.
struct ProcessorFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool bmi2 = false;
};
ProcessorFeatures this_processor();

// Success when the engine can run on a processor with these features; otherwise the sentence
// that says why not. The engine's code must never run where this says no: it would end the
// whole process with an illegal instruction.
base::Status processor_problem(const ProcessorFeatures& features);

// Where a text stops being UTF-8: the offset of the first bad byte and the length of the bad
// sequence, or no length when the text ends inside a sequence. None for valid text.
struct Utf8Problem {
  std::size_t index = 0;
  std::optional<std::size_t> length;
};
std::optional<Utf8Problem> utf8_problem(std::string_view text);

// The joined segment texts as the caller gets them: trimmed, and empty when the whole text is
// wrapped in parentheses or square brackets (whisper's way of writing "[music]" or "(silence)").
std::string finish_transcript(std::string_view joined);

// Worker threads for one transcription: the machine's parallelism, at most 8, else 4.
int transcription_threads();

}  // namespace speech
