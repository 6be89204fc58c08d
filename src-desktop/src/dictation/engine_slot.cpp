/*
 * Keeps one engine in `state.loaded`, keyed by model id, and hands out shared ownership, so a
 * session can go on using an engine after the slot has been emptied or refilled.
 */
#include "dictation/engine_slot.hpp"

#include <fmt/format.h>

#include "dictation/app.hpp"
#include "dictation/models.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

::dictation::LoadResult load_engine(DictationState& state) {
  const std::filesystem::path root = prepare::state_root();
  const ::dictation::ModelInfo model = ::dictation::selected_model(root);
  // Held through the whole load: a second caller waits, then reuses what the first loaded.
  std::lock_guard lock(state.loaded_mutex);
  // Read under the lock, so a caller that waited behind another load still notices a shutdown
  // begun meanwhile.
  if (state.stopping) return {nullptr, "disabled: on-device dictation is shutting down"};
  if (state.loaded && state.loaded->id == model.id) return {state.loaded->engine, std::nullopt};
  if (!::dictation::is_installed(root, model))
    return {nullptr, fmt::format("model: The {} speech model is not downloaded yet — Settings → Dictation → Download.",
                                 model.label)};
  ::dictation::LoadResult loaded = (*state.loader)(::dictation::model_path(root, model.file));
  if (loaded.error || !loaded.engine)
    return {nullptr, fmt::format("model: {}", loaded.error.value_or("the speech model could not be loaded"))};
  // Reached only after a successful load; a failed one leaves the slot as it was.
  state.loaded = LoadedModel{std::string(model.id), loaded.engine};
  return {loaded.engine, std::nullopt};
}

}  // namespace bm::dictation
