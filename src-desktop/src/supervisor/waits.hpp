#pragma once
// The supervisor's and the host's waits, shortened for end-to-end tests of the built program.
//
// The application's values are the defaults of `SupervisorConfig` and `HostTiming`. Only when
// the environment variable BM_TEST_WAITS is set (tests set it; nothing else should) are they
// replaced, as "name=milliseconds" pairs separated by commas:
//   start_deadline (every kind; start_deadline.db, .worker or .web for one), probe_interval,
//   health_interval, stable_period, backoff_base, backoff_cap, stop_grace (every kind),
//   owner_wait, owner_poll, port_wait; and for the shell's tray: tray_poll, release_first,
//   release_interval.
// An unknown name or a value that is not a whole number of milliseconds is ignored.
#include <functional>
#include <string_view>

#include "supervisor/handle.hpp"
#include "supervisor/host.hpp"

namespace bm::supervisor {

inline constexpr const char* kTestWaitsVariable = "BM_TEST_WAITS";

void apply_test_waits(std::string_view text, SupervisorConfig& config, HostTiming& timing);

// Each well-formed pair of the variable's text, for waits that other modules own.
void for_each_test_wait(std::string_view text,
                        const std::function<void(std::string_view name, Duration wait)>& apply);

}  // namespace bm::supervisor
