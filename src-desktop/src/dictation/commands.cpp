#include "dictation/commands.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dictation/download.hpp"
#include "dictation/engine_slot.hpp"
#include "speech/models.hpp"
#include "dictation/settings.hpp"
#include "platform/runtime.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation {

namespace {

// Holds the one start that may be under way; a second start is refused while it is.
class StartClaim {
 public:
  // `exchange` returns the previous value, so only the caller that turned `starting` from false to
  // true holds the claim, even when two starts race.
  explicit StartClaim(DictationState& state) : state_(state), taken_(!state.starting.exchange(true)) {}
  ~StartClaim() {
    // A refused start must leave the flag alone, or it would release the claim of the start still
    // under way.
    if (taken_) state_.starting.store(false);
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  bool taken() const { return taken_; }

 private:
  DictationState& state_;
  const bool taken_;
};

std::optional<std::string> device_language() {
  return speech::read_language(prepare::state_root());
}

// `generation`: the stop generation when the start was asked for; any stop after that ends it.
asio::awaitable<base::Status> start_from(DictationApp app, std::optional<std::string> lang, SessionLimits limits,
                                         std::uint64_t generation) {
  DictationState& state = *app.state;
  if (session_active(state)) co_return base::failure(std::string(kInUse));
  const StartClaim claim(state);
  if (!claim.taken()) co_return base::failure(std::string(kInUse));

  std::optional<std::string> language =
      speech::pick_language(device_language(), lang, setting_value(app.context, "DICTATION_LANGUAGE"));
  const auto stopped_meanwhile = [&] { return state.stop_generation.load() != generation; };

  auto ensuring = ensure_model(app);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return ensured;
  if (stopped_meanwhile()) {
    app.emit(kEndedEvent, ended_payload("stopped"));
    co_return base::success();
  }

  auto load = [&state] { return load_engine(state); };
  auto loading = platform::run_blocking(app.runtime->speech(), std::move(load));
  base::Result<std::shared_ptr<const speech::Transcriber>> loaded;
  try {
    loaded = co_await std::move(loading);
  } catch (const std::exception& error) {
    co_return base::failure(fmt::format("model: {}", error.what()));
  }
  if (!loaded) co_return base::failure(loaded.error());
  if (stopped_meanwhile()) {
    loaded->reset();
    app.emit(kEndedEvent, ended_payload("stopped"));
    co_return base::success();
  }

  // Waits for the microphone to open, so it runs where blocking is allowed.
  auto start = [&] { return start_session(app, state, std::move(*loaded), std::move(language), generation, limits); };
  auto starting = platform::run_blocking(app.runtime->blocking(), std::move(start));
  try {
    co_return co_await std::move(starting);
  } catch (const std::exception& error) {
    co_return base::failure(MicError{"mic-failed", error.what()}.text());
  }
}

}  // namespace

// Not a coroutine: the snapshot is taken here, when the command is dispatched, so that a stop the
// page sent after its start is counted even when the task only begins to run after the stop.
asio::awaitable<base::Status> dictation_start(DictationApp app, std::optional<std::string> lang,
                                              SessionLimits limits) {
  const std::uint64_t generation = app.state->stop_generation.load();
  return start_from(std::move(app), std::move(lang), limits, generation);
}

void dictation_stop(DictationState& state) {
  // The count goes up before the lock is taken. If `start_session` stores its session first, the
  // stop finds it below; if it locks later, it sees the new count and sets the flag itself. The
  // reverse order would leave a gap between the two.
  state.stop_generation.fetch_add(1);
  std::lock_guard lock(state.session_mutex);
  if (state.session) state.session->stop_flag->store(true);
}

std::string dictation_status(const DictationApp& app) {
  const std::filesystem::path root = prepare::state_root();
  const std::optional<std::string> device = device_language();
  const std::optional<std::string> language =
      speech::pick_language(device, std::nullopt, setting_value(app.context, "DICTATION_LANGUAGE"));

  nlohmann::ordered_json status;
  status["state"] = session_active(*app.state) ? "listening" : "idle";
  status["model"] = speech::selected_model(root).id;
  status["language"] = language ? nlohmann::ordered_json(*language) : nlohmann::ordered_json(nullptr);
  status["device_language"] = device.value_or("auto");
  auto& languages = status["languages"] = nlohmann::ordered_json::array();
  for (const auto& row : speech::DICTATION_LANGUAGES)
    languages.push_back({{"code", row.code}, {"label", row.label}});
  auto& models = status["models"] = nlohmann::ordered_json::array();
  for (const auto& row : speech::MODELS)
    models.push_back({{"id", row.id},
                      {"label", row.label},
                      {"size_mb", row.size / 1048576},
                      {"installed", speech::is_installed(root, row)}});
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status dictation_select_model(DictationState& state, const std::string& model) {
  if (auto saved = speech::set_selected_model(prepare::state_root(), model); !saved) return saved;
  std::optional<LoadedModel> dropped;
  {
    std::lock_guard lock(state.loaded_mutex);
    dropped = std::move(state.loaded);
    state.loaded.reset();
  }
  return base::success();  // the engine's share goes here, outside the lock
}

base::Status dictation_select_language(const DictationApp& app, const std::string& language) {
  const std::filesystem::path root = prepare::state_root();
  if (auto saved = speech::set_language(root, language); !saved) return saved;
  if (app.on_language_selected) app.on_language_selected(speech::read_language(root).value_or("auto"));
  return base::success();
}

}  // namespace bm::dictation
