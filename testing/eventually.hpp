#pragma once
// How the tests wait: for the event they expect, polled until it holds, within a bound that
// grows with the build's slowdown. A hang then fails in seconds and says what it waited for,
// instead of running into CTest's time limit. A fixed sleep is only for checking that nothing
// happens within a time.
#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace bm::test {

// How many times slower this build runs than a plain one (a sanitizer build runs a few times
// slower); 1 in a plain build.
int slowdown();

// `limit` grown by the build's slowdown.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Asks `predicate` again and again until it holds or `scaled(limit)` has passed, with short
// pauses in between. For ASSERT_TRUE / EXPECT_TRUE: the failure names `what` and how long it
// waited. `predicate` runs on the caller's thread.
::testing::AssertionResult eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit,
                                      std::string_view what);

}  // namespace bm::test
