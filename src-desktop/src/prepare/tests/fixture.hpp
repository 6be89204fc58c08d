#pragma once
// The temporary folder of every preparation test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "prepare/process.hpp"

namespace bm::prepare::testing {

using ::base::testing::TempDir;

// Runs the current test once more through `through`, a command that ends by running its last two
// arguments (this test program and a filter for the current test), and expects it to pass.
inline void expect_rerun_passes(Command through) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  through.args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  through.args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." +
                         info->name());
  through.in = Stdio::null();
  through.out = Stdio::piped();
  through.err = Stdio::piped();
  auto run = run_with_timeout(through, 100);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out << run->err;
}

// Whether this run is the rerun of `rerun_as_unprivileged_user`.
inline bool unprivileged_rerun() { return std::getenv("BM_UNPRIVILEGED_RERUN") != nullptr; }

// Run as root, runs the current test once more as the unprivileged account (bmuser, which the
// tests' checkout and build folder are open to) and expects it to pass there; anything else
// does nothing. Permission checks that root passes by its rights are seen for a real user so.
inline void rerun_as_unprivileged_user() {
  if (::geteuid() != 0 || unprivileged_rerun()) return;
  Command c;
  c.program = "setpriv";
  c.args = {"--reuid=bmuser", "--regid=bmuser", "--init-groups"};
  c.env = {{"BM_UNPRIVILEGED_RERUN", "1"}};
  expect_rerun_passes(std::move(c));
}

}  // namespace bm::prepare::testing
