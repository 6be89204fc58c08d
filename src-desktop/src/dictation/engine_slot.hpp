#pragma once
// The engine kept loaded in DictationState: handed out to sessions and uploads, loaded once per
// selected model, refused once the exit sequence has begun.
#include "dictation/state.hpp"

namespace bm::dictation {

// The selected model's engine, loading it when needed (blocking: run it on the blocking pool).
// Errors begin "disabled:" (shutting down) or "model:" (not installed, or the file was refused).
base::Result<std::shared_ptr<const speech::Transcriber>> load_engine(DictationState& state);

}  // namespace bm::dictation
