/*
 * Keeps the early status under its mutex and switches readers over to the supervisor's own
 * snapshot once the handle has been set.
 */
#include "shell/states.hpp"

namespace bm::shell {

void store_status(SupervisorState& state, records::ShellStatus status) {
  std::lock_guard lock(state.early_mutex);
  state.early_status = std::move(status);
}

records::ShellStatus status_snapshot(const SupervisorState& state) {
  if (auto handle = state.handle.get()) return handle->status->snapshot();
  std::lock_guard lock(state.early_mutex);
  return state.early_status.value_or(records::ShellStatus{});
}

}  // namespace bm::shell
