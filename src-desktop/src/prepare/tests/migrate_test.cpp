#include "prepare/migrate.hpp"

#include <sys/statfs.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/process.hpp"
#include "prepare/text.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

class Migrate : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    root_ = dir_ / "root";
    desktop_ = root_ / "desktop";
    fs::create_directories(desktop_);
  }
  std::vector<std::string> log_lines() {
    const auto all = read(root_ / "logs/migration.log");
    std::vector<std::string> out;
    for (auto l : text::lines(all)) out.emplace_back(l);
    return out;
  }
  // The note part of each migration.log line, after checking the line's form.
  std::vector<std::string> logged_notes() {
    std::vector<std::string> out;
    const std::regex form(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] desktop: (.*))");
    for (const auto& line : log_lines()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, form)) << line;
      out.push_back(m[1]);
    }
    return out;
  }
  fs::path root_;
  fs::path desktop_;
};

TEST_F(Migrate, NoDesktopFolderDoesNothing) {
  fs::remove(desktop_);
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

TEST_F(Migrate, EmptyDesktopIsRemovedWithOneLine) {
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(desktop_));
  EXPECT_EQ(logged_notes(), std::vector<std::string>{"removed the empty " + desktop_.string()});
}

TEST_F(Migrate, MovesNewNamesAndKeepsExistingOnesBeside) {
  write("root/desktop/notes.txt", "desktop notes");
  write("root/desktop/fresh.txt", "fresh");
  write("root/notes.txt", "shared notes");
  const auto layout = migrate_desktop_data(root_);
  EXPECT_EQ(read(root_ / "fresh.txt"), "fresh");
  EXPECT_EQ(read(root_ / "notes.txt"), "shared notes");
  std::vector<fs::path> orphans;
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path().filename().string().rfind("notes.txt.orphan-", 0) == 0) orphans.push_back(e.path());
  }
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_TRUE(std::regex_match(orphans[0].filename().string(),
                               std::regex(R"(notes\.txt\.orphan-\d{8}-\d{6})")));
  EXPECT_EQ(read(orphans[0]), "desktop notes");
  EXPECT_FALSE(fs::exists(desktop_));
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, "Brindlemoorix moved its data into " + root_.string() +
                         ". Some files need a look (kept beside the originals, or merged) — see " +
                         (root_ / "logs/migration.log").string() + ".");
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "moved " + (desktop_ / "fresh.txt").string() + " -> " +
                          (root_ / "fresh.txt").string());
  EXPECT_EQ(notes[1], (root_ / "notes.txt").string() +
                          " already exists; kept it and moved the desktop's copy to " +
                          orphans[0].string());
}

TEST_F(Migrate, MoveEntryNeverOverwritesAnOrphanEither) {
  write("src/a.txt", "new");
  write("dst/a.txt", "old");
  const std::string stamp = "20261221-101010";
  write("dst/a.txt.orphan-" + stamp, "older orphan");
  fs::create_symlink("/nonexistent", dir_ / ("dst/a.txt.orphan-" + stamp + "-2"));
  MoveNotes notes;
  ASSERT_TRUE(move_entry(dir_ / "src/a.txt", dir_ / "dst/a.txt", stamp, notes).ok());
  EXPECT_EQ(read(dir_ / "dst/a.txt"), "old");
  EXPECT_EQ(read(dir_ / ("dst/a.txt.orphan-" + stamp)), "older orphan");
  EXPECT_TRUE(fs::is_symlink(dir_ / ("dst/a.txt.orphan-" + stamp + "-2")));
  EXPECT_EQ(read(dir_ / ("dst/a.txt.orphan-" + stamp + "-3")), "new");
  EXPECT_TRUE(notes.needs_look);
}

TEST_F(Migrate, FoldersMergeEntryByEntry) {
  write("root/desktop/agents/one/config.json", "desktop one");
  write("root/desktop/agents/two.json", "desktop two");
  write("root/agents/one/config.json", "shared one");
  write("root/agents/three.json", "shared three");
  EXPECT_TRUE(migrate_desktop_data(root_));
  EXPECT_EQ(read(root_ / "agents/one/config.json"), "shared one");
  EXPECT_EQ(read(root_ / "agents/two.json"), "desktop two");
  EXPECT_EQ(read(root_ / "agents/three.json"), "shared three");
  int orphans = 0;
  for (const auto& e : fs::directory_iterator(root_ / "agents/one")) {
    if (e.path().filename().string().rfind("config.json.orphan-", 0) == 0) {
      ++orphans;
      EXPECT_EQ(read(e.path()), "desktop one");
    }
  }
  EXPECT_EQ(orphans, 1);
  EXPECT_FALSE(fs::exists(desktop_ / "agents"));
}

TEST_F(Migrate, ShellBecomesRunAndPayloadIsDeletedQuietly) {
  write("root/desktop/shell/worker_handover", "x");
  for (const char* name : {"scripts/a.sh", "database/s.sql", "config/c.json"}) {
    write(fs::path("root/desktop") / name, "payload");
  }
  for (const char* name : {"version.json", "release.env", ".desktop-payload"}) {
    write(fs::path("root/desktop") / name, "payload");
  }
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / "run/worker_handover"), "x");
  for (const char* name : {"scripts", "database", "config", "version.json", "release.env"}) {
    EXPECT_FALSE(fs::exists(root_ / name)) << name;
  }
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "moved " + (desktop_ / "shell").string() + " -> " + (root_ / "run").string());
  EXPECT_EQ(notes[1], "removed the empty " + desktop_.string());
}

TEST_F(Migrate, NamesThatAreNotUtf8MoveUnchanged) {
  const std::string name = "caf\xE9.txt";
  write(fs::path("root/desktop") / name, "bytes");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / name), "bytes");
}

TEST_F(Migrate, LinksInDesktopAreLeftAlone) {
  fs::create_symlink(dir_, desktop_ / "elsewhere");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(desktop_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "logs/migration.log"));
}

TEST_F(Migrate, EnvFilesMergeByKeyWithBothBackups) {
  write("root/.env", "A=1\n\n");
  write("root/desktop/.env", "A=2\nB=3\nnot a pair\n");
  const auto layout = migrate_desktop_data(root_);
  ASSERT_TRUE(layout);
  const std::string shared = read(root_ / ".env");
  const std::regex form(R"(A=1\n\n# merged from the desktop \.env on (\d{8})\nB=3\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(shared, m, form)) << shared;
  const std::string date = m[1];
  std::string stamp;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".env.bak-", 0) == 0) stamp = name.substr(9);
  }
  ASSERT_EQ(stamp.substr(0, 8), date);
  EXPECT_EQ(read(root_ / (".env.bak-" + stamp)), "A=1\n\n");
  EXPECT_EQ(read(root_ / (".env.desktop.bak-" + stamp)), "A=2\nB=3\nnot a pair\n");
  EXPECT_FALSE(fs::exists(desktop_ / ".env"));
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "merged " + (desktop_ / ".env").string() + " into " +
                          (root_ / ".env").string() + " (originals kept as .env.bak-" + stamp +
                          " / .env.desktop.bak-" + stamp + ")");
  EXPECT_EQ(notes[1], "desktop .env line(s) 3 are not single-line KEY=value and were not carried "
                      "over; copy them from .env.desktop.bak-" + stamp + " by hand");
}

TEST_F(Migrate, DesktopEnvAloneIsSimplyMoved) {
  write("root/desktop/.env", "A=2\n");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / ".env"), "A=2\n");
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".bak-"), std::string::npos);
  }
}

TEST(MergeEnv, CarriesOnlyNewKeysVerbatim) {
  struct Case {
    const char* shared;
    const char* desktop;
    const char* want;
  };
  const Case cases[] = {
      {"A=1\n", "A=2\nB=3\n", "A=1\n\n# merged from the desktop .env on 20261221\nB=3\n"},
      {"A=1\n\n\n", "A=9\n", "A=1\n"},
      {"A=1", "  export C = 'x y'  \n#D=1\n=5\nE\n", 
       "A=1\n\n# merged from the desktop .env on 20261221\n  export C = 'x y'  \n"},
      {"export A=1\n", "A=2\r\nBAD-NAME=1\r\n",
       "export A=1\n\n# merged from the desktop .env on 20261221\nBAD-NAME=1\n"},
      {"", "", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_env(c.shared, c.desktop, "20261221"), c.want) << c.desktop;
}

TEST(MalformedLineNumbers, CountsEveryLine) {
  EXPECT_EQ(malformed_line_numbers("# c\n\nA=1\nbroken\nexport X\n =2\nB-C=1\n  # x\n"),
            (std::vector<std::size_t>{4, 5, 6}));
  EXPECT_TRUE(malformed_line_numbers("").empty());
}

TEST(MoveStamp, DigitsDashDigits) {
  EXPECT_EQ(move_stamp("2026-12-21T22:13:05Z"), "20261221-221305");
  EXPECT_TRUE(is_payload_entry(".desktop-payload"));
  EXPECT_FALSE(is_payload_entry("docs"));
}

TEST_F(Migrate, DocsKeepOnlySkillWork) {
  write("root/desktop/docs/skill-work/mine.md", "mine");
  write("root/desktop/docs/manual.md", "payload");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / "docs/skill-work/mine.md"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "docs/manual.md"));
  EXPECT_FALSE(fs::exists(desktop_));

  write("root/desktop/docs/manual.md", "payload");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(desktop_));
}

void git(const fs::path& dir, std::vector<std::string> args) {
  Command c;
  c.program = "git";
  c.args = {"-C", dir.string()};
  for (auto& a : args) c.args.push_back(std::move(a));
  c.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@t"}};
  c.in = Stdio::null();
  c.out = Stdio::piped();
  c.err = Stdio::piped();
  auto run = run_with_timeout(c, 30);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;
}

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  Command c;
  c.program = "git";
  c.args = {"-C", dir.string()};
  for (auto& a : args) c.args.push_back(std::move(a));
  c.in = Stdio::null();
  c.out = Stdio::piped();
  c.err = Stdio::piped();
  auto run = run_with_timeout(c, 30);
  return run ? run->out + run->err : run.error();
}

TEST_F(Migrate, WorktreesAreMovedRepairedAndLinked) {
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write("repo/file.txt", "x");
  git(repo, {"add", "file.txt"});
  git(repo, {"commit", "-q", "-m", "one"});
  git(repo, {"worktree", "add", "-q", "-b", "a", (desktop_ / "worktrees/wt-a").string()});
  git(repo, {"worktree", "add", "-q", "-b", "b", (desktop_ / "worktrees/wt-b").string()});
  write("root/desktop/worktrees/plain/readme", "not a worktree");

  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  const fs::path moved = root_ / "worktrees";
  ASSERT_TRUE(fs::is_symlink(desktop_ / "worktrees"));
  EXPECT_EQ(fs::read_symlink(desktop_ / "worktrees"), moved);
  for (const char* wt : {"wt-a", "wt-b"}) {
    // The main repository knows the new place, and the worktree works from it.
    EXPECT_NE(git_out(repo, {"worktree", "list"}).find((moved / wt).string()), std::string::npos);
    EXPECT_EQ(git_out(moved / wt, {"status", "--porcelain"}), "");
  }
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[1], "git worktree repair " + (moved / "wt-a").string() + ": ok");
  EXPECT_EQ(notes[2], "git worktree repair " + (moved / "wt-b").string() + ": ok");
  EXPECT_EQ(notes[3], "left a link at " + (desktop_ / "worktrees").string() + " -> " + moved.string());

  // The next start finds only the link and leaves it.
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(Migrate, WhatCannotBeMovedStaysForTheNextStart) {
  // A desktop folder on another file system: a rename cannot cross, and nothing is copied.
  const fs::path other = "/dev/shm";
  struct statfs a {}, b {};
  if (statfs(other.c_str(), &a) != 0 || statfs(dir_.c_str(), &b) != 0 || a.f_type == b.f_type) {
    GTEST_SKIP() << "no second file system here";
  }
  const fs::path far = other / ("bm-migrate-" + std::to_string(::getpid()));
  fs::create_directories(far);
  files::write(far / "notes.txt", "keep me");
  fs::remove(desktop_);
  fs::create_directory_symlink(far, desktop_);
  const auto layout = migrate_desktop_data(root_);
  EXPECT_TRUE(layout);
  EXPECT_EQ(read(far / "notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root_ / "notes.txt"));
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "could not move " + (desktop_ / "notes.txt").string() +
                          ": Invalid cross-device link (os error 18) — left in place, the next "
                          "launch retries");
  fs::remove_all(far);
}

}  // namespace
}  // namespace bm::prepare
