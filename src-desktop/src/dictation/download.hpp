#pragma once
// Model downloads as the application runs them: one at a time in this process, from the
// configured repository, with throttled progress events to the web views and the log lines.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "dictation/app.hpp"
#include "speech/models.hpp"

namespace bm::dictation {

inline constexpr std::string_view kModelProgressEvent = "dictation://model-progress";
inline constexpr std::string_view kDefaultModelBaseUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// The progress reporter of one download: the first report goes out at once, later ones at most
// every 250 ms, and the one that reaches the total always. Used from the fetching thread only.
class ModelProgress {
 public:
  using Clock = std::chrono::steady_clock;
  ModelProgress(EventFn emit, std::string model_id, Clock::time_point now = Clock::now());

  void emit_model_progress(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now = Clock::now());

 private:
  EventFn emit_;
  std::string model_id_;
  Clock::time_point last_emit_;
};

// {"downloaded":…,"model":…,"total":…}
std::string model_progress_json(std::uint64_t downloaded, std::string_view model_id, std::uint64_t total);

// The repository address: DICTATION_MODEL_BASE_URL trimmed, else the default; no trailing "/".
std::string model_base_url(const ContextFn& context);

// Makes `model` installed. Errors begin "model: ". Runs on the async runtime; the fetch itself
// runs on the blocking pool.
asio::awaitable<base::Status> download_model(DictationApp app, speech::ModelInfo model);

// Makes the selected model installed.
asio::awaitable<base::Status> ensure_model(DictationApp app);

// The work of the command dictation_download_model: fetches any row of the table, selected or
// not, without changing the selection. The error is what the web view shows: "unknown model {}",
// or the download's error without its leading "model: ".
asio::awaitable<base::Status> download_model_command(DictationApp app, std::string model_id);

}  // namespace bm::dictation
