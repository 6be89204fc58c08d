#pragma once
// The application's dictation state: the engine loader, the engine kept loaded between sessions
// and uploads, the live session, and the two lock-free flags. One instance for the life of the
// process, shared by the commands, the speech-to-text server, the tray and the exit sequence.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "speech/transcriber.hpp"

namespace bm::dictation {

// Turns a model file into an engine; `load_whisper` in the running application.
using EngineLoader =
    std::function<base::Result<std::shared_ptr<const speech::Transcriber>>(const std::filesystem::path& model_file)>;

struct LoadedModel {
  std::string id;  // the model table id of the loaded file
  std::shared_ptr<const speech::Transcriber> engine;
};

// One dictation session as the exit sequence and the next start see it. Dropping or replacing
// it does not wait for its thread.
struct Session {
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> decode_thread;
  // Set by the decode thread as its last act, so a start can tell a finished session from a
  // live one without joining it.
  std::shared_ptr<std::atomic<bool>> decode_finished = std::make_shared<std::atomic<bool>>(false);
};

struct DictationState {
  // With `load_whisper` as the loader.
  DictationState();
  explicit DictationState(EngineLoader engine_loader);
  DictationState(const DictationState&) = delete;
  DictationState& operator=(const DictationState&) = delete;

  const std::shared_ptr<const EngineLoader> loader;

  // `loaded` and `stopping` are read and written only under `loaded_mutex`, which is held through
  // a whole engine load. Never held together with `session_mutex`.
  std::mutex loaded_mutex;
  std::optional<LoadedModel> loaded;
  bool stopping = false;

  std::mutex session_mutex;
  std::optional<Session> session;

  std::atomic<std::uint64_t> stop_generation{0};
  std::atomic<bool> downloading{false};
  // A dictation start is under way (before its session is in the slot); a second one is refused.
  std::atomic<bool> starting{false};
};

}  // namespace bm::dictation
