#include "dictation/engine_slot.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "dictation/app.hpp"
#include "dictation/models.hpp"
#include "platform/log.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

::dictation::LoadResult load_engine(DictationState& state) {
  const std::filesystem::path root = prepare::state_root();
  const ::dictation::ModelInfo model = ::dictation::selected_model(root);
  // Held through the whole load: a second caller waits, then reuses what the first loaded.
  std::lock_guard lock(state.loaded_mutex);
  if (state.stopping) return {nullptr, "disabled: on-device dictation is shutting down"};
  if (state.loaded && state.loaded->id == model.id) return {state.loaded->engine, std::nullopt};
  if (!::dictation::is_installed(root, model))
    return {nullptr, fmt::format("model: The {} speech model is not downloaded yet — Settings → Dictation → Download.",
                                 model.label)};
  ::dictation::LoadResult loaded = (*state.loader)(::dictation::model_path(root, model.file));
  if (loaded.error || !loaded.engine)
    return {nullptr, fmt::format("model: {}", loaded.error.value_or("the speech model could not be loaded"))};
  state.loaded = LoadedModel{std::string(model.id), loaded.engine};
  return {loaded.engine, std::nullopt};
}

void stop_dictation(DictationState& state, std::chrono::milliseconds wait) {
  state.stop_generation.fetch_add(1);
  {
    // The decode thread never takes this lock, so waiting for it here cannot deadlock.
    std::lock_guard lock(state.session_mutex);
    if (state.session) {
      Session session = std::move(*state.session);
      state.session.reset();
      session.stop_flag->store(true);
      if (session.decode_thread && session.decode_thread->joinable()) session.decode_thread->join();
    }
  }
  std::optional<LoadedModel> model;
  {
    std::lock_guard lock(state.loaded_mutex);
    state.stopping = true;
    model.swap(state.loaded);
  }
  if (!model) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (model->engine.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (model->engine.use_count() > 1)
    log::warn(kLogTarget, "[Dictation] A transcription still holds the speech model at exit");
}

}  // namespace bm::dictation
