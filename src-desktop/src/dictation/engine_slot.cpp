/*
 * Fills and hands out the one engine slot of DictationState, under loaded_mutex. A slot whose id
 * matches the selected model is reused; otherwise the model file must be installed and is loaded
 * anew.
 */
#include "dictation/engine_slot.hpp"

#include <fmt/format.h>

#include "dictation/app.hpp"
#include "speech/models.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

base::Result<std::shared_ptr<const speech::Transcriber>> load_engine(DictationState& state) {
  const std::filesystem::path root = prepare::state_root();
  const speech::ModelInfo model = speech::selected_model(root);
  // Held through the whole load: a second caller waits, then reuses what the first loaded.
  std::lock_guard lock(state.loaded_mutex);
  if (state.stopping) return base::Failure{"disabled: on-device dictation is shutting down"};
  if (state.loaded && state.loaded->id == model.id) return state.loaded->engine;
  if (!speech::is_installed(root, model))
    return base::Failure{fmt::format(
        "model: The {} speech model is not downloaded yet — Settings → Dictation → Download.", model.label)};
  auto loaded = (*state.loader)(speech::model_path(root, model.file));
  // A loader that succeeds with a null engine counts as a failure too, so callers may dereference
  // the result unchecked. The slot keeps its earlier engine on this path.
  if (!loaded || !*loaded)
    return base::Failure{fmt::format("model: {}", loaded ? "the speech model could not be loaded" : loaded.error())};
  // Sessions still using the replaced engine keep it alive through their own pointer.
  state.loaded = LoadedModel{std::string(model.id), *loaded};
  return *loaded;
}

}  // namespace bm::dictation
