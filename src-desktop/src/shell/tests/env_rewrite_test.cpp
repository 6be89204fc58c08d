// The on-device dictation switch's rewrite of .env, on real files in a temporary folder.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "prepare/env.hpp"
#include "shell/tray_actions.hpp"

using namespace bm::shell;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, with no error, so a test that cares
// whether a file exists must ask fs::exists as well.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes have left its buffer before the next line runs.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The three lines in the order the rewrite appends them when a file has none of the keys, 96 bytes
// in all. The port in the URL matches the 8790 the tests pass to dictation_worker_env.
const std::string kPairs =
    "DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n";

// A fresh folder per test.
class EnvFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name holds a slash, as in "Replaces.../missing_file". Left in, it
    // would make a nested folder, and TearDown would remove only the inner one.
    for (char& c : name)
      if (c == '/') c = '_';
    // The process id keeps test processes running side by side apart; the removal below clears
    // what a dead process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("bm-env-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct RewriteCase {
  // Becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::string after;
};

// EnvFolder already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EnvRewrite : public EnvFolder, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(EnvRewrite, ReplacesTheFirstLineOfEachKeyAndKeepsTheOldFile) {
  const fs::path env = dir_ / ".env";
  if (GetParam().before) write(env, *GetParam().before);
  const base::Status written = write_env_pairs(env, bm::prepare::dictation_worker_env(8790));
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(read(env), GetParam().after);
  if (GetParam().before)
    EXPECT_EQ(read(dir_ / ".env.bak"), *GetParam().before);
  else
    EXPECT_FALSE(fs::exists(dir_ / ".env.bak"));
}

// In the "export" case the URL and provider lines are replaced where they stand, losing
// indentation and prefix, while the absent DICTATION_ENABLED goes after LAST=1. In the duplicates
// case a key without "=", a commented one, one glued to "export" and one in lower case don't count
// as matches, so "=no" is the line replaced and "=again" stays.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvRewrite,
    ::testing::Values(
        RewriteCase{"missing_file", std::nullopt, kPairs},
        RewriteCase{"empty_file", "", kPairs},
        RewriteCase{"export_prefix_blanks_and_another_provider",
                    "# Brindlemoorix\nWEB_PORT=3200\n  export DICTATION_STT_URL = https://stt.example/v1\n"
                    "DICTATION_STT_PROVIDER=cloud\nLAST=1\n",
                    "# Brindlemoorix\nWEB_PORT=3200\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n"
                    "DICTATION_STT_PROVIDER=openai\nLAST=1\nDICTATION_ENABLED=true\n"},
        RewriteCase{"carriage_returns_become_line_feeds", "A=1\r\nDICTATION_ENABLED=false\r\nB=2\r\n",
                    "A=1\nDICTATION_ENABLED=true\nB=2\nDICTATION_STT_PROVIDER=openai\n"
                    "DICTATION_STT_URL=http://127.0.0.1:8790/v1\n"},
        RewriteCase{"later_duplicates_and_comments_stay",
                    "#DICTATION_ENABLED=false\nDICTATION_ENABLED\nDICTATION_ENABLED=no\n"
                    "DICTATION_ENABLED=again\nexportDICTATION_STT_PROVIDER=x\ndictation_stt_url=y",
                    "#DICTATION_ENABLED=false\nDICTATION_ENABLED\nDICTATION_ENABLED=true\n"
                    "DICTATION_ENABLED=again\nexportDICTATION_STT_PROVIDER=x\ndictation_stt_url=y\n"
                    "DICTATION_STT_PROVIDER=openai\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n"},
        RewriteCase{"no_final_line_feed_and_blank_lines", "A=1\n\n\nB=2",
                    "A=1\n\n\nB=2\n" + kPairs},
        RewriteCase{"bytes_that_are_not_utf8_stay", "K=\xff\xfe\n", "K=\xff\xfe\n" + kPairs}),
    [](const auto& p) { return std::string(p.param.name); });

using EnvRewriteFailure = EnvFolder;

TEST_F(EnvRewriteFailure, AFailedWriteIsReportedAndTheBackupStays) {
  const fs::path env = dir_ / ".env";
  const std::string before = "A=1\n";
  write(env, before);
  // The file may grow to the backup's size but not to the rewritten one's.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The 4-byte backup fits under 16 bytes; the rewritten file, 4 + 96 = 100 bytes, does not. Only
  // the soft limit is lowered, so the old one can be restored without privileges.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto written = write_env_pairs(env, bm::prepare::dictation_worker_env(8790));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Checked only after the limit is back, because a failed ASSERT returns at once and would leave
  // the limit on the rest of the process.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read(dir_ / ".env.bak"), before);
}

// Judged by the mode bits even for root, who could write it anyway: the file stays read-only
// and unchanged, and the backup of an earlier rewrite is not replaced either.
TEST_F(EnvRewriteFailure, AReadOnlyFileStaysAsItIs) {
  const fs::path env = dir_ / ".env";
  write(env, "A=1\n");
  // Stands for the backup of an earlier rewrite; its different content shows whether the refused
  // attempt touched it.
  write(dir_ / ".env.bak", "A=0\n");
  ASSERT_EQ(::chmod(env.c_str(), 0444), 0);
  const auto written = write_env_pairs(env, bm::prepare::dictation_worker_env(8790));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read(env), "A=1\n");
  EXPECT_EQ(read(dir_ / ".env.bak"), "A=0\n");
  struct stat info {};
  ASSERT_EQ(::stat(env.c_str(), &info), 0);
  // The mask drops the file-type bits from st_mode, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 07777, 0444U);
  // Made writable again, the same offer goes through.
  ASSERT_EQ(::chmod(env.c_str(), 0644), 0);
  const auto rewritten = write_env_pairs(env, bm::prepare::dictation_worker_env(8790));
  EXPECT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(read(env), "A=1\n" + kPairs);
}

TEST_F(EnvRewriteFailure, AFileThatCannotBeReadIsNotReplaced) {
  // A folder where the file should be: it can be neither read nor written.
  fs::create_directories(dir_ / ".env");
  const auto written = write_env_pairs(dir_ / ".env", bm::prepare::dictation_worker_env(8790));
  ASSERT_FALSE(written);
  // Unlike a missing file, which counts as empty, any such read error must stop the rewrite before
  // a backup is made.
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / ".env"));
  EXPECT_FALSE(fs::exists(dir_ / ".env.bak"));
}

// The missing .env alone would be accepted, as in the "missing_file" case; the error comes from
// the parent folder, which the rewrite doesn't create.
TEST_F(EnvRewriteFailure, AMissingFolderIsAFailedWrite) {
  const auto written = write_env_pairs(dir_ / "gone" / ".env", bm::prepare::dictation_worker_env(8790));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

}  // namespace
