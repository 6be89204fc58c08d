#pragma once
// The two managed states of the shell: where the supervisor's handle lives (and, until the
// supervisor exists, the early status that stands in for its status), and where the shared
// ShellContext lives once preparation is done.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "prepare/context.hpp"
#include "records/status.hpp"
#include "supervisor/handle.hpp"

namespace bm::shell {

// A slot that is set once and never cleared. Readers take no lock and see either nothing or
// the final value.
template <class T>
class SetOnce {
 public:
  // False when the slot was already set; the new value is then dropped.
  bool set(std::shared_ptr<T> value) {
    if (claimed_.exchange(true)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  std::shared_ptr<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    return value_;
  }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  std::shared_ptr<T> value_;
};

struct SupervisorState {
  SetOnce<const supervisor::SupervisorHandle> handle;
  mutable std::mutex early_mutex;
  std::optional<records::ShellStatus> early_status;  // under early_mutex
};

struct ContextState {
  SetOnce<const prepare::ShellContext> context;
};

// Replaces the early status.
void store_status(SupervisorState& state, records::ShellStatus status);

// The supervisor's status once its handle is set (the early status is no longer read then),
// else the early status, else the default record.
records::ShellStatus status_snapshot(const SupervisorState& state);

}  // namespace bm::shell
