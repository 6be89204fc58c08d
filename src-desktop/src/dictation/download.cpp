/*
 * Fetches speech model files and reports progress as events. ensure_model and
 * download_model_command each settle on a model and hand it to download_model, which takes the
 * downloading flag in DictationState and runs the fetch on the blocking pool. One ModelProgress
 * per fetch turns byte counts into JSON events and drops those that follow too closely. Callers
 * that find the flag taken wait for it to clear, then test again whether their own model is
 * installed.
 */
#include "dictation/download.hpp"

#include <exception>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "dictation/settings.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

// Dating the last event one second back lets the first report through the 250 ms gate.
ModelProgress::ModelProgress(EventFn emit, std::string model_id, Clock::time_point now)
    : emit_(std::move(emit)), model_id_(std::move(model_id)), last_emit_(now - std::chrono::seconds(1)) {}

void ModelProgress::emit_model_progress(std::uint64_t downloaded, std::uint64_t total, Clock::time_point now) {
  // After an event at 0 ms, a report at 100 ms is dropped and one at 260 ms goes out. The gate
  // does not apply once downloaded reaches total, nor when total is 0.
  if (downloaded < total && now - last_emit_ < std::chrono::milliseconds(250)) return;
  last_emit_ = now;
  if (emit_) emit_(kModelProgressEvent, model_progress_json(downloaded, model_id_, total));
}

std::string model_progress_json(std::uint64_t downloaded, std::string_view model_id, std::uint64_t total) {
  // nlohmann::json keeps object keys sorted, which is the order the page expects.
  const nlohmann::json payload = {{"downloaded", downloaded}, {"model", model_id}, {"total", total}};
  // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
  // throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string model_base_url(const ContextFn& context) {
  std::string base(base::trim_ascii(setting_value(context, "DICTATION_MODEL_BASE_URL").value_or("")));
  if (base.empty()) base = kDefaultModelBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

asio::awaitable<base::Status> download_model(DictationApp app, speech::ModelInfo model) {
  const std::filesystem::path root = prepare::state_root();
  DictationState& state = *app.state;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    if (speech::is_installed(root, model)) co_return base::success();
    // exchange returns the old value, so when several callers see the flag clear, just one gets
    // false and becomes its owner; the others go back to polling.
    if (!state.downloading.exchange(true)) break;
    // Another download of this process runs; when it ends, this model may be there already.
    while (state.downloading.load()) {
      poll.expires_after(std::chrono::milliseconds(500));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  const std::string base = model_base_url(app.context);
  // Shared, so that copies of the callback throttle against the same last_emit_.
  auto progress = std::make_shared<ModelProgress>(app.emit, std::string(model.id));
  log::info(kLogTarget, "[Dictation] Downloading the {} speech model from {}", model.id, base);
  auto fetch = [root, model, base, progress, timing = app.timing] {
    return speech::fetch_model(
        root, model, base,
        [progress](std::uint64_t downloaded, std::uint64_t total) { progress->emit_model_progress(downloaded, total); },
        timing);
  };
  // The awaitable is made in a statement of its own: g++ 12 destroys temporaries of a co_await
  // expression twice when they own memory (a captured string, here).
  auto fetching = platform::run_blocking(app.runtime->blocking(), std::move(fetch));
  base::Result<std::filesystem::path> result;
  try {
    result = co_await std::move(fetching);
  } catch (const std::exception& error) {
    result = base::Failure{fmt::format("the download task failed: {}", error.what())};
  }
  // Cleared after success and failure alike, or the waiters would poll forever. After a failure a
  // waiter finds its model still absent and tries the download itself.
  state.downloading.store(false);

  if (result) {
    log::info(kLogTarget, "[Dictation] The {} speech model is ready", model.id);
    co_return base::success();
  }
  log::warn(kLogTarget, "[Dictation] Model download failed: {}", result.error());
  co_return base::failure(
      fmt::format("model: The {} speech model could not be downloaded: {}", model.label, result.error()));
}

asio::awaitable<base::Status> ensure_model(DictationApp app) {
  const std::filesystem::path root = prepare::state_root();
  const speech::ModelInfo model = speech::selected_model(root);
  if (speech::is_installed(root, model)) co_return base::success();
  co_return co_await download_model(std::move(app), model);
}

asio::awaitable<base::Status> download_model_command(DictationApp app, std::string model_id) {
  const auto model = speech::find_model(model_id);
  if (!model) co_return base::failure(fmt::format("unknown model {}", model_id));
  auto downloaded = co_await download_model(std::move(app), *model);
  if (downloaded) co_return base::success();
  // A view into downloaded, which stays alive until the text is copied for the return. The 7 below
  // is the length of "model: ".
  std::string_view text = downloaded.error();
  while (text.starts_with("model: ")) text.remove_prefix(7);
  co_return base::failure(std::string(text));
}

}  // namespace bm::dictation
