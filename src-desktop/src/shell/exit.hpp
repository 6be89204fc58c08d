#pragma once
// Everything between a request to end the application and the end of the process, and the
// window's close-to-hide and second-start behaviour.
#include <chrono>

#include <asio/awaitable.hpp>

#include "platform/app.hpp"
#include "shell/application.hpp"

namespace bm::shell {

// The dictation half of the teardown: no new session or engine, the live session ended and its
// decode thread joined, the speech model released (waiting at most `engine_wait` while a
// transcription still holds it).
void stop_dictation(dictation::DictationState& state,
                    std::chrono::milliseconds engine_wait = std::chrono::seconds(5));

// The teardown: dictation first, then the supervisor's children, then a cluster creation still
// under way. Blocks its thread (at most the decode thread's end, 5 s for a speech engine still
// in use, 120 s for the supervisor, 15 s for the creation).
void shutdown(Application& shell);

// Waits for SIGTERMs (caught since the start of main) and asks the application to exit with 0
// for each; the first is logged. Runs until the runtime stops.
asio::awaitable<void> watch_sigterm(Application& shell);

// Closing the main window hides it; every other window and event keeps the default.
void on_window_event(platform::Window& window, platform::WindowEvent& event);

// A second start of the program: its arguments and directory change nothing.
void on_second_instance(Application& shell);

// Shows, unminimises and focuses the main window, when there is one.
void show_main_window(Application& shell);

}  // namespace bm::shell
