/*
 * Runs migrate_desktop_data against small trees built in a temporary folder and compares what is
 * left: files, links, git worktrees, the returned message and the lines of migration.log. Most
 * tests follow one path: write entries under root/desktop and perhaps a rival under root, migrate,
 * then read both sides and the log. A returned text means that the user should look at something,
 * and nullopt means a quiet run. Two log readers and a manifest of the tree serve the fixture's
 * tests, while git helpers build real repositories for the worktree cases. Several tests migrate
 * twice, because what one start leaves behind has to suit the next one.
 */
#include "prepare/migrate.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/log.hpp"
#include "prepare/process.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty desktop_ folder inside root_, so a test that wants it absent or wants a
// link there removes it first. Relative names passed to write start at dir_, which is why they
// begin with root/.
class Migrate : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    root_ = dir_ / "root";
    desktop_ = root_ / "desktop";
    fs::create_directories(desktop_);
  }
  // Reads the log anew at each call, so after two migrations in one test the count covers both.
  // Tests of a quiet second start rely on that.
  std::vector<std::string> log_lines() {
    const auto all = read(root_ / "logs/migration.log");
    std::vector<std::string> out;
    for (auto l : base::lines(all)) out.emplace_back(l);
    return out;
  }
  // The note part of each migration.log line, after checking the line's form.
  std::vector<std::string> logged_notes() {
    // A line of the wrong form fails the expectation but still adds an empty note, so the indexes
    // of the later notes stay aligned with the lines of the log.
    std::vector<std::string> out;
    const std::regex form(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] desktop: (.*))");
    for (const auto& line : log_lines()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, form)) << line;
      out.push_back(m[1]);
    }
    return out;
  }
  // Every file and link under the test folder (links not followed) with its content or target:
  // equal before and after means that nothing was moved, renamed or deleted.
  std::map<std::string, std::string> manifest() {
    // Names are relative to dir_. Folders themselves are not recorded, so an added or lost empty
    // folder does not show in a comparison.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = fs::relative(it->path(), dir_).string();
      // The link check comes first because is_regular_file follows links: a link to a file would
      // otherwise be recorded as that file's content, and replacing the link by a copy would go
      // unnoticed.
      if (it->is_symlink()) out[name] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_regular_file()) out[name] = read(it->path());
    }
    return out;
  }
  // Used where the order of the notes is not the point or the end of the note is left open, such
  // as the text after an error's name.
  bool any_note_starts(const std::string& prefix) {
    for (const auto& n : logged_notes())
      if (n.rfind(prefix, 0) == 0) return true;
    return false;
  }
  fs::path root_;
  fs::path desktop_;
};

// Not even the logs folder may appear, so a machine that never had a desktop folder sees no trace
// of the migration.
TEST_F(Migrate, NoDesktopFolderDoesNothing) {
  fs::remove(desktop_);
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

// Removing the folder is a change on disk and therefore gets its line, but it gives the user
// nothing to look at, so no text is returned.
TEST_F(Migrate, EmptyDesktopIsRemovedWithOneLine) {
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(desktop_));
  EXPECT_EQ(logged_notes(), std::vector<std::string>{"removed the empty " + desktop_.string()});
}

// fresh.txt has no rival and simply moves. notes.txt exists on both sides: the shared file keeps
// its name and content, and the desktop's copy lands next to it under an orphan name.
TEST_F(Migrate, MovesNewNamesAndKeepsExistingOnesBeside) {
  write("root/desktop/notes.txt", "desktop notes");
  write("root/desktop/fresh.txt", "fresh");
  write("root/notes.txt", "shared notes");
  const auto layout = migrate_desktop_data(root_);
  EXPECT_EQ(read(root_ / "fresh.txt"), "fresh");
  EXPECT_EQ(read(root_ / "notes.txt"), "shared notes");
  // The orphan's name carries the time of the run, which the test cannot know, so it is found by
  // its prefix and its form is checked afterwards.
  std::vector<fs::path> orphans;
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path().filename().string().rfind("notes.txt.orphan-", 0) == 0) orphans.push_back(e.path());
  }
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_TRUE(std::regex_match(orphans[0].filename().string(),
                               std::regex(R"(notes\.txt\.orphan-\d{8}-\d{6})")));
  EXPECT_EQ(read(orphans[0]), "desktop notes");
  EXPECT_FALSE(fs::exists(desktop_));
  // The text is returned because of the one collision; a run with plain moves alone returns
  // nullopt, as other tests here show.
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, "Brindlemoorix moved its data into " + root_.string() +
                         ". Some files need a look (kept beside the originals, or merged) — see " +
                         (root_ / "logs/migration.log").string() + ".");
  // The notes come in name order, fresh.txt before notes.txt, although the files were written the
  // other way round.
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "moved " + (desktop_ / "fresh.txt").string() + " -> " +
                          (root_ / "fresh.txt").string());
  EXPECT_EQ(notes[1], (root_ / "notes.txt").string() +
                          " already exists; kept it and moved the desktop's copy to " +
                          orphans[0].string());
}

// The plain orphan name and its -2 variant are both taken, so the file has to end up as
// a.txt.orphan-20261221-101010-3. The -2 name is a dangling link on purpose: fs::exists follows
// links and would call that name free, and a rename onto it would destroy the link.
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
  // Set by the collision; in a full migration a collision also leads to the returned text.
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

// shell arrives under the new name run. The six payload entries must neither reach the shared root
// nor leave a line in the log, so exactly two notes remain: the move of shell and the removal of
// the emptied folder.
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
  // The byte E9 followed by a dot is not valid UTF-8. The name has to pass through as raw bytes; a
  // conversion to text and back would change it or fail.
  const std::string name = "caf\xE9.txt";
  write(fs::path("root/desktop") / name, "bytes");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / name), "bytes");
}

// The link is neither followed nor moved. It points at dir_, which contains the desktop folder
// itself, so following it would lead back into the tree being migrated. It also keeps the desktop
// folder from being empty, so nothing is removed and nothing is logged.
TEST_F(Migrate, LinksInDesktopAreLeftAlone) {
  fs::create_symlink(dir_, desktop_ / "elsewhere");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(desktop_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "logs/migration.log"));
}

// The shared A=1 wins over the desktop's A=2, B=3 is new and is appended, and the third line is no
// pair, so it is reported by its number. Both originals are kept as backups that share one stamp.
TEST_F(Migrate, EnvFilesMergeByKeyWithBothBackups) {
  write("root/.env", "A=1\n\n");
  write("root/desktop/.env", "A=2\nB=3\nnot a pair\n");
  const auto layout = migrate_desktop_data(root_);
  ASSERT_TRUE(layout);
  const std::string shared = read(root_ / ".env");
  // The shared text's trailing blank lines shrink to a single one before the heading, and the date
  // is captured for comparison with the backups' stamp.
  const std::regex form(R"(A=1\n\n# merged from the desktop \.env on (\d{8})\nB=3\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(shared, m, form)) << shared;
  const std::string date = m[1];
  std::string stamp;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    // Nine is the length of ".env.bak-". The desktop's backup begins with ".env.desktop" and so
    // does not match this prefix.
    if (name.rfind(".env.bak-", 0) == 0) stamp = name.substr(9);
  }
  // Heading and backup names must show the same day. A missing backup leaves stamp empty and fails
  // here, before it is used to build file names.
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

// With no shared file there is nothing to merge: the file moves as it is, without a heading and
// without backups.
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
  // In order: a known key is dropped and a new one added; with no new key there is no heading and
  // the trailing blank lines go; an export line keeps its spaces and quotes, while a comment, an
  // empty key and a bare word are left out; "export A" counts as key A, CRLF becomes LF and a
  // hyphen in a key is accepted; two empty texts give one newline.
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
  // docs is not payload as a whole, since its skill-work folder holds the user's own files and has
  // to be moved first.
  EXPECT_TRUE(is_payload_entry(".desktop-payload"));
  EXPECT_FALSE(is_payload_entry("docs"));
}

// docs is split: skill-work moves to the shared root and the rest is dropped as payload, without
// asking for a look.
TEST_F(Migrate, DocsKeepOnlySkillWork) {
  write("root/desktop/docs/skill-work/mine.md", "mine");
  write("root/desktop/docs/manual.md", "payload");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_EQ(read(root_ / "docs/skill-work/mine.md"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "docs/manual.md"));
  EXPECT_FALSE(fs::exists(desktop_));

  // The second round has no skill-work at all, and the shared docs folder already exists. The
  // leftover payload must still go, and the desktop folder with it.
  write("root/desktop/docs/manual.md", "payload");
  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(desktop_));
}

// Runs git and requires success. The identity comes from the environment, so commits work on a
// machine without a git configuration. A failing ASSERT leaves just this helper: the test is
// marked as failed but runs on.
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

// Returns output and error text together, or the reason why git did not run. A comparison with ""
// therefore fails on any complaint of git as well as on a dirty worktree.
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

// A repository with one commit, in `dir`.
void make_repo(const fs::path& dir, const std::string& file_text) {
  fs::create_directories(dir);
  // Naming the branch keeps the result independent of the machine's init.defaultBranch setting.
  git(dir, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::files::write(dir / "file.txt", file_text).ok());
  git(dir, {"add", "file.txt"});
  git(dir, {"commit", "-q", "-m", "one"});
}

// git records absolute paths in both directions: the worktree's .git file names the repository,
// and the repository names the worktree's folder. After a move the second record is stale until
// git worktree repair runs from the new place.
TEST_F(Migrate, WorktreesAreMovedRepairedAndLinked) {
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write("repo/file.txt", "x");
  git(repo, {"add", "file.txt"});
  git(repo, {"commit", "-q", "-m", "one"});
  git(repo, {"worktree", "add", "-q", "-b", "a", (desktop_ / "worktrees/wt-a").string()});
  git(repo, {"worktree", "add", "-q", "-b", "b", (desktop_ / "worktrees/wt-b").string()});
  // A plain folder moves along with the others but gets no repair line, which is why four notes
  // are expected and not five.
  write("root/desktop/worktrees/plain/readme", "not a worktree");

  EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
  const fs::path moved = root_ / "worktrees";
  // The old place becomes a link to the new one, so paths saved by other programs still lead to
  // the worktrees.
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
  // The count is unchanged: the link keeps the desktop folder in place, and a second start neither
  // repairs nor logs again.
  EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(Migrate, WhatCannotBeMovedStaysForTheNextStart) {
  // A desktop folder on another file system: a rename cannot cross, and nothing is copied.
  const fs::path other = "/dev/shm";
  struct statfs a {}, b {};
  // Equal file system types are taken as no second file system, and the test is skipped.
  if (statfs(other.c_str(), &a) != 0 || statfs(dir_.c_str(), &b) != 0 || a.f_type == b.f_type) {
    GTEST_SKIP() << "no second file system here";
  }
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path far = other / ("bm-migrate-" + std::to_string(::getpid()));
  fs::create_directories(far);
  base::files::write(far / "notes.txt", "keep me");
  fs::remove(desktop_);
  // Here the desktop folder itself is a link, and it is followed, unlike a link found inside it.
  // The notes still name the entry by its path through desktop_.
  fs::create_directory_symlink(far, desktop_);
  const auto layout = migrate_desktop_data(root_);
  EXPECT_TRUE(layout);
  EXPECT_EQ(read(far / "notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root_ / "notes.txt"));
  const auto notes = logged_notes();
  ASSERT_EQ(notes.size(), 1u);
  // Error 18 is EXDEV, which rename returns across file systems. The failed move is the single
  // note, so the folder is not reported as removed either.
  EXPECT_EQ(notes[0], "could not move " + (desktop_ / "notes.txt").string() +
                          ": Invalid cross-device link (os error 18) — left in place, the next "
                          "launch retries");
  // This folder lies outside dir_, so the test removes it itself.
  fs::remove_all(far);
}

// Links that make a desktop entry its own target, or put one inside the other: moving or merging
// would rename the data in place or delete it. Such entries stay exactly as they are.
TEST_F(Migrate, EntriesThatLinksMakeTheirOwnTargetStayAsTheyAre) {
  // plant builds the tree for one case and runs inside the loop, after the state root was emptied,
  // not when the table is made.
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"docs of the state root is the desktop's docs",
       [&] {
         // Both docs paths are one folder. A plain move of plan.md would find its target taken, by
         // itself, and rename it to an orphan.
         write("root/desktop/docs/skill-work/plan.md", "my plan");
         write("root/desktop/docs/notes.md", "notes");
         fs::create_directory_symlink(desktop_ / "docs", root_ / "docs");
       }},
      {"desktop is the state root",
       [&] {
         // The link "." makes root/desktop the root again, so config and version.json would be
         // deleted as payload and .env would be merged into itself.
         fs::remove(desktop_);
         write("root/.env", "A=1\n");
         write("root/config/c.json", "{}");
         write("root/version.json", "1");
         write("root/docs/skill-work/plan.md", "my plan");
         fs::create_directory_symlink(".", desktop_);
       }},
      {"desktop holds the state root",
       [&] {
         // The link ".." resolves to dir_, so the state root is an entry of the desktop folder and
         // would be moved into itself.
         fs::remove(desktop_);
         write("root/agents/a.json", "a");
         fs::create_directory_symlink("..", desktop_);
       }},
      {"agents of the state root leads into the desktop's agents",
       [&] {
         // The target of agents is a folder inside the source, so a merge would move inner into
         // itself and two.json one level down.
         write("root/desktop/agents/inner/one.json", "one");
         write("root/desktop/agents/two.json", "two");
         fs::create_directory_symlink(desktop_ / "agents" / "inner", root_ / "agents");
       }},
      {"the state root's .env is the desktop's",
       [&] {
         // The shared .env is a link to the desktop's, so source and target are the same file, and
         // moving it away would leave the link dangling.
         write("root/desktop/.env", "A=2\n");
         fs::create_symlink(desktop_ / ".env", root_ / ".env");
       }},
      {"skill-work of the state root is the desktop's",
       [&] {
         // docs is a real folder on both sides here; the two paths meet one level further down, at
         // skill-work, so comparing the docs folders alone would miss it.
         write("root/desktop/docs/skill-work/plan.md", "my plan");
         fs::create_directories(root_ / "docs");
         fs::create_directory_symlink(desktop_ / "docs" / "skill-work", root_ / "docs" / "skill-work");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes links without following them. It also drops the previous case's log, so
    // the notes read below belong to this case.
    fs::remove_all(root_);
    fs::create_directories(desktop_);
    c.plant();
    const auto before = manifest();
    EXPECT_TRUE(migrate_desktop_data(root_));
    auto after = manifest();
    // The log is the one file the run may add. With it taken out, each file and link must be as
    // before.
    after.erase("root/logs/migration.log");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(logged_notes().empty());
    for (const auto& n : logged_notes()) {
      EXPECT_EQ(n.find("merged"), std::string::npos) << n;
      EXPECT_EQ(n.find("orphan"), std::string::npos) << n;
    }
  }
}

// A full disk in the middle of writing the merged .env (here: a file size limit) leaves the old
// file whole, and the desktop's .env stays for the next start.
TEST_F(Migrate, TheSharedEnvIsEitherTheOldOrTheNewFile) {
  // The shared text is 200 lines of 23 bytes, 4600 in all, and the desktop's is 200 of 21, or
  // 4200. Either backup fits below the limit of 6000 bytes, but the merged file needs more than
  // 8800.
  std::string shared, desktop;
  for (int i = 0; i < 200; ++i) shared += fmt::format("SHARED_{:04}=value-{:04}\n", i, i);
  for (int i = 0; i < 200; ++i) desktop += fmt::format("DESK_{:04}=value-{:04}\n", i, i);
  write("root/.env", shared, 0600);
  write("root/desktop/.env", desktop);
  // The limit is set in a child process because it would bind every later write of this test
  // program, and an unprivileged process cannot raise a lowered hard limit again.
  const pid_t child = ::fork();
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns into
  // a write that fails with "File too large", much as a full disk shows up as a failed write.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{6000, 6000};  // the backups fit, the merged file does not
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit, so it runs no teardown and no destructors on the temporary
    // folder that the parent still has to inspect.
    migrate_desktop_data(root_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal would prove nothing about the handling of a failed write.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read(root_ / ".env"), shared);
  EXPECT_EQ(read(desktop_ / ".env"), desktop);
  EXPECT_TRUE(any_note_starts("could not move " + (desktop_ / ".env").string() + ": File too large"));
  // The half-written temporary file has to be cleaned up as well.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // With room, the merge goes through and the file keeps its permission bits. (The backups of
  // the first try go first: within the same second they would take the new backups' names.)
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().find(".bak-") != std::string::npos) fs::remove(e.path());
  EXPECT_TRUE(migrate_desktop_data(root_));
  // The merged file must begin with the whole shared text. The last desktop key is checked too,
  // since a cut-off file would lack it.
  EXPECT_EQ(read(root_ / ".env").rfind(shared, 0), 0U);
  EXPECT_NE(read(root_ / ".env").find("DESK_0199=value-0199\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((root_ / ".env").c_str(), &info), 0);
  // The merged file is a new one put in the old one's place, so the 0600 has to be carried over;
  // otherwise its keys could become readable to other accounts.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_FALSE(fs::exists(desktop_ / ".env"));
}

// A shared .env its user made read-only is not merged into: the desktop's .env stays for a
// start after the user allows it again. (Root, who may write any file, is held to the bits too.)
TEST_F(Migrate, AReadOnlySharedEnvStaysAsItIs) {
  write("root/.env", "A=1\n", 0444);
  write("root/desktop/.env", "B=2\n");
  migrate_desktop_data(root_);
  EXPECT_EQ(read(root_ / ".env"), "A=1\n");
  struct stat info {};
  ASSERT_EQ(::stat((root_ / ".env").c_str(), &info), 0);
  // The bits are neither changed nor lifted for the merge.
  EXPECT_EQ(info.st_mode & 07777, 0444U);
  EXPECT_EQ(read(desktop_ / ".env"), "B=2\n");
  EXPECT_TRUE(any_note_starts("could not move " + (desktop_ / ".env").string() +
                              ": Permission denied (os error 13)"));
  // Stands last because as root it repeats the whole test in a new process as another user; in
  // that rerun, or for a user who is not root, it returns at once.
  testing::rerun_as_unprivileged_user();
}

// A move cut off after the worktrees went into the shared folder and before their repair (the
// desktop folder gone, or still there with other entries) is repaired on the next start, and the
// worktrees survive a prune in their repository.
TEST_F(Migrate, WorktreesMovedButNotRepairedAreRepairedNextTime) {
  // The two rounds are two moments of interruption: with the desktop folder gone, the repair must
  // not depend on finding it, and with later.txt in it, an ordinary move happens in the same run.
  for (const bool desktop_remains : {false, true}) {
    SCOPED_TRACE(desktop_remains ? "desktop remains" : "desktop gone");
    // Clears the repository too, since make_repo and the branch names are used again in the second
    // round.
    fs::remove_all(dir_);
    fs::create_directories(desktop_);
    const fs::path repo = dir_ / "repo";
    make_repo(repo, "x");
    for (const char* wt : {"wt-a", "wt-b"})
      git(repo, {"worktree", "add", "-q", "-b", wt, (desktop_ / "worktrees" / wt).string()});
    write("root/desktop/worktrees/wt-a/edit.txt", "uncommitted");
    // A bare rename tells git nothing, so the repository still names the old folders.
    fs::rename(desktop_ / "worktrees", root_ / "worktrees");  // the move, then the kill
    if (!desktop_remains) fs::remove(desktop_);
    else write("root/desktop/later.txt", "later");

    EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
    // prune drops the records of worktrees whose recorded folder is missing. Without the repair
    // both would vanish from the list below.
    git(repo, {"worktree", "prune"});
    for (const char* wt : {"wt-a", "wt-b"}) {
      const fs::path moved = root_ / "worktrees" / wt;
      EXPECT_TRUE(any_note_starts("git worktree repair " + moved.string() + ": ok")) << wt;
      EXPECT_NE(git_out(repo, {"worktree", "list"}).find(moved.string()), std::string::npos) << wt;
    }
    // The untracked file is the user's uncommitted work, and it must still be there and be seen by
    // git from the new place.
    EXPECT_EQ(git_out(root_ / "worktrees/wt-a", {"status", "--porcelain"}), "?? edit.txt\n");

    // Repaired once: later starts find nothing to do.
    const auto lines = log_lines().size();
    EXPECT_EQ(migrate_desktop_data(root_), std::nullopt);
    EXPECT_EQ(log_lines().size(), lines);
  }
}

// The .git file names a repository that does not exist, so git exits with 128. The folder has
// moved all the same; the failure is logged as skipped and the user is told to look.
TEST_F(Migrate, AFailedRepairNeedsALook) {
  write("root/desktop/worktrees/broken/.git", "gitdir: /nonexistent/worktrees/broken\n");
  const auto layout = migrate_desktop_data(root_);
  EXPECT_TRUE(layout);
  EXPECT_TRUE(any_note_starts("git worktree repair " + (root_ / "worktrees/broken").string() + ": skipped (exit status: 128)"));
}

// Two worktrees of one name, of different repositories: the desktop's moves whole beside the
// other one, keeps its uncommitted edit, and its repository knows its new place.
TEST_F(Migrate, AWorktreeWhoseNameIsTakenMovesWholeBesideIt) {
  // Both worktrees are called task-1 and use a branch t. Merged entry by entry like other folders,
  // files of one repository would end up in a checkout of the other.
  const fs::path repo_a = dir_ / "repo-a", repo_b = dir_ / "repo-b";
  make_repo(repo_a, "from a");
  make_repo(repo_b, "from b");
  git(repo_a, {"worktree", "add", "-q", "-b", "t", (desktop_ / "worktrees/task-1").string()});
  git(repo_b, {"worktree", "add", "-q", "-b", "t", (root_ / "worktrees/task-1").string()});
  write("root/desktop/worktrees/task-1/file.txt", "edited in a");
  write("root/desktop/worktrees/task-2/readme", "not a worktree");
  // Content and status together show both that the edit survived and that git still sees it as an
  // edit.
  const auto a_files = [&](const fs::path& wt) {
    return std::make_pair(read(wt / "file.txt"), git_out(wt, {"status", "--porcelain"}));
  };
  const auto a_before = a_files(desktop_ / "worktrees/task-1");

  EXPECT_TRUE(migrate_desktop_data(root_));
  const fs::path b_place = root_ / "worktrees/task-1";
  EXPECT_EQ(read(b_place / "file.txt"), "from b");
  EXPECT_EQ(git_out(b_place, {"status", "--porcelain"}), "");
  // The new name contains the time of the run, so it is looked up by its prefix.
  fs::path a_place;
  for (const auto& e : fs::directory_iterator(root_ / "worktrees"))
    if (e.path().filename().string().rfind("task-1.orphan-", 0) == 0) a_place = e.path();
  ASSERT_FALSE(a_place.empty());
  EXPECT_EQ(a_files(a_place), a_before);
  // A folder whose name is free still moves normally next to the collision.
  EXPECT_EQ(read(root_ / "worktrees/task-2/readme"), "not a worktree");
  // The pruning comes before the list is read, so a stale record cannot make the check pass.
  git(repo_a, {"worktree", "prune"});
  EXPECT_NE(git_out(repo_a, {"worktree", "list"}).find(a_place.string()), std::string::npos);
  EXPECT_TRUE(any_note_starts(b_place.string() + " already exists; kept it and moved the desktop's copy to " +
                              a_place.string()));
  EXPECT_TRUE(any_note_starts("git worktree repair " + a_place.string() + ": ok"));
}

// Each note is in migration.log as soon as it is made, so a run that is killed half-way leaves
// a line for every name it changed.
TEST_F(Migrate, EveryNoteIsLoggedAsItIsMade) {
  // Calls move_entry directly with a log file set, so the log can be read between two moves and
  // not just at the end.
  MoveNotes notes;
  notes.log_file = root_ / "logs/migration.log";
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("n{}.txt", i);
    write(fs::path("root/desktop") / name, "desktop");
    write(fs::path("root") / name, "shared");
    // Each name exists on both sides, so each move makes one note: one line after n0.txt, two
    // after n1.txt, three after n2.txt. The last line must equal the last note in memory.
    ASSERT_TRUE(move_entry(desktop_ / name, root_ / name, "20261221-101010", notes).ok());
    ASSERT_EQ(logged_notes().size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(logged_notes().back(), notes.notes.back());
  }
}

}  // namespace
}  // namespace bm::prepare
