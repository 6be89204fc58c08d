#include "testing/eventually.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace bm::test {

int slowdown() { return BM_SLOWDOWN; }

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) { return limit * slowdown(); }

::testing::AssertionResult eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit,
                                      std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + scaled(limit);
  // Short pauses first, for events that come at once; then a pace that leaves the machine to
  // the code under test.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The last pause ends at the deadline, so the last look is at it.
    if (predicate()) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  const std::chrono::duration<double> waited = Clock::now() - started;
  return ::testing::AssertionFailure() << fmt::format("{}: not within {:.1f} s", what, waited.count());
}

}  // namespace bm::test
