#pragma once
// A temporary folder per test, and small helpers to fill it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "prepare/files.hpp"
#include "prepare/process.hpp"

namespace bm::prepare::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("bm-prep-") + info->test_suite_name() + "-" + info->name() + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes a file (its folders created), with the mode given.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& body,
                              mode_t mode = 0644) {
    const std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(files::write(path, body, mode).ok()) << path;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path script(const std::filesystem::path& relative, const std::string& body) {
    return write(relative, "#!/bin/sh\n" + body, 0755);
  }
  std::string read(const std::filesystem::path& path) { return files::read(path).bytes; }

  std::filesystem::path dir_;
};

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
