#pragma once
// The exit state machine: the first ordinary exit request is held back, the windows vanish at
// once, and a thread of its own runs the teardown before the real exit. A restart, or an exit
// that teardown has already allowed, passes through.
#include <atomic>
#include <functional>
#include <optional>

#include "platform/app.hpp"

namespace bm::shell {

// What the sequence does to the world. The application wires the real ones; tests their own.
struct ExitActions {
  std::function<void()> hide_windows;      // main thread; failures are the callee's to ignore
  std::function<void()> teardown;          // `shutdown`; blocks its thread
  std::function<void(int code)> request_exit;  // asks the application to exit with `code`
};

class ExitSequence {
 public:
  explicit ExitSequence(ExitActions actions);
  ExitSequence(const ExitSequence&) = delete;
  ExitSequence& operator=(const ExitSequence&) = delete;

  // The application's run-event hook (main thread).
  void on_run_event(platform::RunEvent& event);

  // The exit thread has been started (never cleared).
  bool started() const { return started_.load(); }
  // The teardown is done and the next exit request is let through (never cleared).
  bool allowed() const { return allowed_.load(); }

 private:
  void finish_exit(std::optional<int> code);

  ExitActions actions_;
  std::atomic<bool> started_{false};
  std::atomic<bool> allowed_{false};
};

}  // namespace bm::shell
