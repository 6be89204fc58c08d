/*
 * Gives each test its own folder under the system's temporary path, made in SetUp and removed in
 * TearDown. write() and script() fill it by a path relative to dir_ and return the full path,
 * which is what read() takes.
 */
#pragma once
// A temporary folder per test, and small helpers to fill it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace base::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("bm-prep-") + info->test_suite_name() + "-" + info->name() + "-" +
            std::to_string(::getpid()));
    // Clears what a killed run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes a file (its folders created), with the mode given.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& body,
                              mode_t mode = 0644) {
    // `relative` must not be absolute: operator/ would then drop dir_ and the file would land
    // outside the folder.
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

}  // namespace base::testing
