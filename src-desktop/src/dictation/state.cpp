/*
 * Builds the state around one immutable, shared loader, which the explicit constructor lets a
 * caller replace.
 */
#include "dictation/state.hpp"

#include "dictation/engine.hpp"

namespace bm::dictation {

DictationState::DictationState() : DictationState(EngineLoader(&::dictation::load_whisper)) {}

DictationState::DictationState(EngineLoader engine_loader)
    : loader(std::make_shared<const EngineLoader>(std::move(engine_loader))) {}

}  // namespace bm::dictation
