/*
 * Builds the dictation state around its engine loader, taking load_whisper when the caller gives
 * none.
 */
#include "dictation/state.hpp"

#include "speech/engine.hpp"

namespace bm::dictation {

DictationState::DictationState() : DictationState(EngineLoader(&speech::load_whisper)) {}

DictationState::DictationState(EngineLoader engine_loader)
    : loader(std::make_shared<const EngineLoader>(std::move(engine_loader))) {}

}  // namespace bm::dictation
