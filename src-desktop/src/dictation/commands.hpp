#pragma once
// The work of the dictation commands of the web view (`dictation_download_model` is
// `download_model_command` of the download). `dictation_start` and
// `dictation_download_model` are tasks on the async runtime; the other four run to completion on
// the thread that dispatches commands. Errors are the texts the web view gets.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "dictation/app.hpp"
#include "dictation/session.hpp"

namespace bm::dictation {

// Makes sure the selected model is there (downloading it when missing), loads its engine and
// starts a session. A second start while one is live or still starting is refused with
// "mic-in-use: dictation is already running"; a stop dispatched after this call (even before
// the task runs) ends the start with `dictation://ended` "stopped" and no error.
asio::awaitable<base::Status> dictation_start(DictationApp app, std::optional<std::string> lang,
                                              SessionLimits limits = {});

// Asks the live session (if any) to end, and any start under way to give up.
void dictation_stop(DictationState& state);

// The status object as JSON text, its keys in order: state, model, language, device_language,
// languages, models.
std::string dictation_status(const DictationApp& app);

// Writes the `selected` file and empties the loaded-model slot.
base::Status dictation_select_model(DictationState& state, const std::string& model);

// Saves the device's dictation language and moves the tray's mark to it.
base::Status dictation_select_language(const DictationApp& app, const std::string& language);

}  // namespace bm::dictation
