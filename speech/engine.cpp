#include "speech/engine.hpp"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml-backend.h>
#include <whisper.h>

#include "base/text.hpp"
#include "speech/log.hpp"
#include "speech/model_file.hpp"

namespace speech {

namespace {

constexpr std::string_view kLogTarget = "brindlemoorix_dictation::engine";
constexpr std::string_view kContextFailed = "Failed to create a new whisper context.";

// whisper.cpp and ggml print to stderr by default. Their warnings and errors belong in our log;
// their progress chatter (several lines per decoding state) is dropped here, before it costs a
// formatted line that the log would drop anyway.
void route_engine_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr || (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN)) return;
  std::string_view line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  log_line(level == GGML_LOG_LEVEL_ERROR ? LogLevel::error : LogLevel::warn, kLogTarget,
           fmt::format("[Dictation] whisper: {}", line));
}

void route_engine_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(&route_engine_log, nullptr); });
}

// In the shipped build ggml's CPU code is a set of loadable modules, one for each generation of
// processors, beside ggml's own library; ggml scores each against this processor and keeps the
// best. Done once: whisper.cpp finds no CPU back end before.
base::Status load_cpu_code_once() {
#ifdef GGML_BACKEND_DL
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info ggml{};
    std::filesystem::path folder;
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &ggml) != 0 && ggml.dli_fname != nullptr)
      folder = std::filesystem::path(ggml.dli_fname).parent_path();
    ggml_backend_load_all_from_path(folder.empty() ? nullptr : folder.c_str());
  });
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    return base::failure("the speech engine's processor code could not be loaded");
#endif
  return base::success();
}

std::string load_failure(std::string_view why) {
  return fmt::format("the speech model could not be loaded: {}", why);
}

std::string status_text(int status) {
  switch (status) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", status);
  }
}

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

int transcription_threads() {
  // The CPUs this process may run on (affinity, container limits set through it), not every CPU
  // of the machine: more threads than that only wait for each other in ggml's barriers.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    n = static_cast<unsigned>(CPU_COUNT(&allowed));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : static_cast<int>(std::min(n, 8U));
}

std::optional<Utf8Problem> utf8_problem(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead < 0x80) { ++i; continue; }
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return Utf8Problem{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= text.size()) return Utf8Problem{i, std::nullopt};
      const unsigned char c = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return Utf8Problem{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string finish_transcript(std::string_view joined) {
  const std::string_view text = base::trim_ascii(joined);
  if (text.size() >= 2) {
    const char first = text.front();
    const char last = text.back();
    if ((first == '(' && last == ')') || (first == '[' && last == ']')) return {};
  }
  return std::string(text);
}

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<whisper_context> context)
    : context_(std::move(context)) {}

base::Result<std::string> WhisperTranscriber::transcribe(std::span<const float> samples,
                                                         const std::optional<std::string>& language) const {
  auto fail = [](std::string text) { return base::Result<std::string>(base::Failure{std::move(text)}); };
  // Nothing to run on: say so before paying for a decoding state.
  if (samples.empty()) return fail("Input sample buffer was empty.");
  // whisper.cpp takes the code as a C string; a NUL inside would silently cut it.
  if (language && language->find('\0') != std::string::npos)
    return fail("The language code contains a null byte.");

  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context_.get()));
  if (!state) return fail(std::string(kContextFailed));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = transcription_threads();
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.language = language ? language->c_str() : "auto";

  // whisper.cpp throws from inside the decoder on some vocabularies (a token it looks up by text
  // is missing); on a session's decode thread that would end the process.
  int status = 0;
  try {
    status = whisper_full_with_state(context_.get(), state.get(), params, samples.data(),
                                     static_cast<int>(samples.size()));
  } catch (const std::exception& error) {
    return fail(fmt::format("Failed to run the decoder. ({})", error.what()));
  }
  if (status != 0) return fail(status_text(status));

  std::string joined;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (text == nullptr) return fail("Whisper returned a null pointer.");
    const std::string_view piece = text;
    if (const auto bad = utf8_problem(piece)) {
      if (bad->length)
        return fail(fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.",
                                bad->index, *bad->length));
      return fail(fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", bad->index));
    }
    joined += piece;
  }
  return finish_transcript(joined);
}

ProcessorFeatures this_processor() {
  // The compiler's own probe also asks the kernel whether it saves the AVX registers, which a
  // plain CPUID bit does not say.
  __builtin_cpu_init();
  return ProcessorFeatures{
      .avx = __builtin_cpu_supports("avx") != 0,
      .avx2 = __builtin_cpu_supports("avx2") != 0,
      .fma = __builtin_cpu_supports("fma") != 0,
      .f16c = __builtin_cpu_supports("f16c") != 0,
      .bmi2 = __builtin_cpu_supports("bmi2") != 0,
  };
}

base::Status processor_problem(const ProcessorFeatures& features) {
  std::vector<std::string_view> missing;
  if (!features.avx) missing.push_back("AVX");
  if (!features.avx2) missing.push_back("AVX2");
  if (!features.fma) missing.push_back("FMA");
  if (!features.f16c) missing.push_back("F16C");
  if (!features.bmi2) missing.push_back("BMI2");
  if (missing.empty()) return base::success();
  return base::failure(fmt::format("this processor cannot run the speech engine: it lacks the {} instructions",
                                   fmt::join(missing, ", ")));
}

base::Result<std::shared_ptr<const Transcriber>> load_whisper(const std::filesystem::path& model_file) {
  auto fail = [](std::string text) {
    return base::Result<std::shared_ptr<const Transcriber>>(base::Failure{std::move(text)});
  };
  // Checked before anything of whisper.cpp runs: its CPU code would stop the process here.
  if (const auto runs = processor_problem(this_processor()); !runs) return fail(runs.error());
  const std::string& path = model_file.native();
  if (!base::is_valid_utf8(path)) return fail("the model path is not valid UTF-8");
  if (const auto nul = path.find('\0'); nul != std::string::npos)
    return fail(load_failure(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
  // whisper.cpp aborts or crashes on some damaged files instead of refusing them.
  if (const auto whole = check_model_file(model_file); !whole) return fail(load_failure(whole.error()));

  route_engine_log_once();
  if (const auto code = load_cpu_code_once(); !code) return fail(load_failure(code.error()));
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = 134217728;

  whisper_context* raw = nullptr;
  try {
    raw = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (const std::exception& error) {
    return fail(load_failure(error.what()));
  }
  if (raw == nullptr) return fail(load_failure(kContextFailed));
  std::shared_ptr<whisper_context> context(raw, &whisper_free);
  return std::shared_ptr<const Transcriber>(std::make_shared<WhisperTranscriber>(std::move(context)));
}

}  // namespace speech
