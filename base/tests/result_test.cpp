/*
 * Checks how base::Result holds either a value or an error, where the error is a plain sentence or
 * a type of the caller's own. A function returns either one directly and the result converts from
 * it; the caller tests the result before it touches value() or error(). The static_asserts fix the
 * type that error() gives on a const result.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

enum class Kind { busy, refused };

// `kind` defaults to refused, so a busy read back from a result shows that the error was carried
// over and not made afresh.
struct DeviceError {
  Kind kind = Kind::refused;
  std::string description;
};

// The unique_ptr makes this compile only while Result accepts values that cannot be copied.
base::Result<std::unique_ptr<int>, DeviceError> open_device(bool busy) {
  if (busy) return DeviceError{Kind::busy, "the device is in use"};
  return std::make_unique<int>(7);
}

TEST(Result, CustomErrorKeepsItsKindAndText) {
  const auto failed = open_device(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed);
  static_assert(std::is_same_v<decltype(failed.error()), const DeviceError&>);
  EXPECT_EQ(failed.error().kind, Kind::busy);
  EXPECT_EQ(failed.error().description, "the device is in use");

  auto opened = open_device(false);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened);
  // A value that cannot be copied is handed over by move.
  std::unique_ptr<int> taken = std::move(opened.value());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, PlainFailureReadsAsItsSentence) {
  const base::Result<std::string> failed = base::Failure{"cannot read config.json: No such file"};
  ASSERT_FALSE(failed);
  static_assert(std::is_same_v<decltype(failed.error()), const std::string&>);
  EXPECT_EQ(failed.error(), "cannot read config.json: No such file");

  base::Result<std::string> read = std::string("{}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "{}");
  EXPECT_EQ(read->size(), 2u);
  // value() on a result that is not const gives a reference into it, so the next read sees the
  // change.
  read.value() += "\n";
  EXPECT_EQ(read.value(), "{}\n");
}

TEST(Result, StatusTestsTrueExactlyOnSuccess) {
  const base::Status done = base::success();
  EXPECT_TRUE(done.ok());
  const base::Status failed = base::failure("the disk is full");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the disk is full");

  // A status with an error of its own kind, as a stream's start reports it.
  const base::Result<base::Done, DeviceError> refused = DeviceError{Kind::refused, "permission denied"};
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::refused);
  const base::Result<base::Done, DeviceError> started = base::Done{};
  EXPECT_TRUE(started);
}

}  // namespace
