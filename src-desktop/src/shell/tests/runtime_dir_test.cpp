/*
 * Checks choose_runtime_dir() on real folders. Each table row gets a resource folder of its own,
 * make_bin() puts the wanted kind of "bin" into the direct and the nested runtime, and the chosen
 * path is compared. The direct one is both the first choice and the fallback.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bm::shell::choose_runtime_dir;

namespace {

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; leftovers under the same name are removed
    // first.
    root_ = fs::temp_directory_path() /
            ("bm-runtime-dir-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  enum class Bin { none, dir, file, link_to_dir, link_to_file, dangling };

  void make_bin(const fs::path& runtime, Bin bin) {
    // Not even the runtime folder is made, so a path can be chosen that does not exist.
    if (bin == Bin::none) return;
    fs::create_directories(runtime);
    const fs::path path = runtime / "bin";
    switch (bin) {
      case Bin::none: break;
      case Bin::dir: fs::create_directories(path); break;
      case Bin::file: std::ofstream(path) << "x"; break;
      case Bin::link_to_dir:
        // Several rows share this target; creating it again is no error.
        fs::create_directories(root_ / "elsewhere");
        fs::create_directory_symlink(root_ / "elsewhere", path);
        break;
      case Bin::link_to_file:
        std::ofstream(root_ / "plain") << "x";
        fs::create_symlink(root_ / "plain", path);
        break;
      // Nothing creates "missing", so the link leads nowhere.
      case Bin::dangling: fs::create_symlink(root_ / "missing", path); break;
    }
  }

  fs::path root_;
};

}  // namespace

TEST_F(RuntimeDir, FirstCandidateHoldingABinFolderWins) {
  struct Case {
    const char* name;
    Bin direct;
    Bin nested;
    bool expect_nested;
  };
  // A file, a link to a file or a dangling link does not count as "bin". With "nested bin is a
  // file" neither candidate qualifies, so the direct path is expected although only the nested
  // folder exists.
  const Case cases[] = {
      {"both lack bin", Bin::none, Bin::none, false},
      {"direct has bin", Bin::dir, Bin::none, false},
      {"both have bin", Bin::dir, Bin::dir, false},
      {"only nested has bin", Bin::none, Bin::dir, true},
      {"direct bin is a file", Bin::file, Bin::dir, true},
      {"direct bin links to a folder", Bin::link_to_dir, Bin::dir, false},
      {"direct bin links to a file", Bin::link_to_file, Bin::dir, true},
      {"direct bin dangles", Bin::dangling, Bin::dir, true},
      {"nested bin is a file", Bin::none, Bin::file, false},
      {"nested bin links to a folder", Bin::none, Bin::link_to_dir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path resources = root_ / c.name;
    make_bin(resources / "runtime", c.direct);
    make_bin(resources / "resources" / "runtime", c.nested);
    const fs::path expected =
        c.expect_nested ? resources / "resources" / "runtime" : resources / "runtime";
    EXPECT_EQ(choose_runtime_dir(resources), expected);
  }
}
