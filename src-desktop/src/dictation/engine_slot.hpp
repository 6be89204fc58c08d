#pragma once
// The engine kept loaded in DictationState: handed out to sessions and uploads, loaded once per
// selected model, refused once the exit sequence has begun.
#include <chrono>

#include "dictation/state.hpp"

namespace bm::dictation {

// The selected model's engine, loading it when needed (blocking: run it on the blocking pool).
// Errors begin "disabled:" (shutting down) or "model:" (not installed, or the file was refused).
::dictation::LoadResult load_engine(DictationState& state);

// The dictation part of the exit sequence: raises the stop generation, stops and joins the live
// session, sets `stopping` and releases the loaded model, waiting up to `wait` (in 20 ms steps)
// for a transcription still holding it. Blocks its thread.
void stop_dictation(DictationState& state, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace bm::dictation
