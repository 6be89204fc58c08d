// Whole-file reads and writes on real files: what stands at a path (a FIFO, a folder, a link
// planted by someone else) is never blocked on and never written through.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <chrono>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/tests/temp_dir.hpp"
#include "prepare/tests/fixture.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using Files = testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Every kind of entry a read can meet; none of them may block it.
TEST_F(Files, ReadsOnlyRegularFilesAndNeverBlocks) {
  const fs::path regular = write("regular", "text\n");
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(regular, dir_ / "link");
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  struct Case {
    fs::path path;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {regular, 0, "text\n"},
      {dir_ / "link", 0, "text\n"},
      {fifo, EINVAL, ""},
      {dir_ / "link-to-fifo", EINVAL, ""},
      {"/dev/null", EINVAL, ""},
      {dir_ / "folder", EISDIR, ""},
      {dir_ / "missing", ENOENT, ""},
  };
  for (const auto& c : cases) {
    // A blocked read would never come back: give it a bound of its own.
    auto pending = std::async(std::launch::async, [&] { return files::read(c.path); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
    const files::Read got = pending.get();
    EXPECT_EQ(got.err, c.err) << c.path;
    EXPECT_EQ(got.bytes, c.text) << c.path;
  }
  EXPECT_EQ(files::read(fifo).error_text(), "not a regular file");
  EXPECT_TRUE(files::read(dir_ / "missing").missing());
  EXPECT_EQ(files::read(dir_ / "folder").error_text(), "Is a directory (os error 21)");
}

// A link planted at the target or at its temporary: the link's target keeps its bytes and its
// mode, and the target becomes a regular file of its own.
TEST_F(Files, ReplaceNeverWritesThroughALink) {
  const fs::path victim = write("victim", "precious\n", 0644);
  const fs::path target = dir_ / "target";
  struct Case {
    const char* name;
    fs::path link_at;
  };
  const Case cases[] = {
      {"link at the target", target},
      {"link at the temporary", dir_ / "target.tmp-7"},
      {"dangling link at the temporary", dir_ / "target.tmp-7"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(dir_ / "target.tmp-7", ec);
    fs::create_symlink(std::string(c.name).starts_with("dangling") ? dir_ / "nowhere" : victim,
                       c.link_at);
    ASSERT_TRUE(files::replace(target, "new\n", 0600, dir_ / "target.tmp-7")) << c.name;
    EXPECT_EQ(read(victim), "precious\n") << c.name;
    EXPECT_EQ(mode_of(victim), 0644u) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << c.name;
    EXPECT_FALSE(is_link(target)) << c.name;
    EXPECT_EQ(read(target), "new\n") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "target.tmp-7"))) << c.name;
  }
}

TEST_F(Files, ReplaceSetsTheModeGivenOrTheUmasksDefault) {
  const mode_t old_mask = ::umask(022);
  const fs::path target = write("target", "old\n", 0600);
  EXPECT_TRUE(files::replace(target, "a\n"));
  EXPECT_EQ(mode_of(target), 0644u);
  ::umask(077);
  EXPECT_TRUE(files::replace(target, "b\n", 0640));
  EXPECT_EQ(mode_of(target), 0640u);  // exact, whatever the umask
  EXPECT_TRUE(files::replace(dir_ / "fresh", "c\n"));
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0600u);
  ::umask(old_mask);
  EXPECT_EQ(read(target), "b\n");
  // The default temporary is the path plus ".tmp-{pid}", and it does not stay.
  EXPECT_FALSE(fs::exists(target.string() + ".tmp-" + std::to_string(::getpid())));
}

TEST_F(Files, AReplaceThatCannotRenameLeavesNoTemporary) {
  fs::create_directories(dir_ / "folder" / "inside");
  const auto failed = files::replace(dir_ / "folder", "x", std::nullopt, dir_ / "t");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder" / "inside"));
}

// Judged by the mode bits for whoever runs the application, root included (and rerun as the
// unprivileged account): a file its user made read-only is not replaced by a rename either.
TEST_F(Files, AFileWhoseModeForbidsWritingIsNotRewritten) {
  struct Case {
    const char* name;
    mode_t mode;
    bool through_link;
    bool written;
  };
  const Case cases[] = {
      {"read-only", 0444, false, false},
      {"writable by the group and others, not by its owner", 0466, false, false},
      {"read-only, reached through a link", 0444, true, false},
      {"writable by its owner", 0644, false, true},
      {"owner-only, reached through a link", 0600, true, true},
  };
  for (const auto& c : cases) {
    const fs::path file = write(fmt::format("{:o}-{}", c.mode, c.through_link), "A=1\n", c.mode);
    fs::path path = file;
    if (c.through_link) {
      path = dir_ / fmt::format("link-{:o}", c.mode);
      fs::create_symlink(file, path);
    }
    const base::Status rewritten = files::replace_contents(path, "A=2\n");
    EXPECT_EQ(rewritten.ok(), c.written) << c.name;
    if (!c.written) {
      EXPECT_EQ(rewritten.error(), "Permission denied (os error 13)") << c.name;
    }
    EXPECT_EQ(read(file), c.written ? "A=2\n" : "A=1\n") << c.name;
    EXPECT_EQ(mode_of(file), c.mode) << c.name;
    if (c.through_link) {
      EXPECT_TRUE(is_link(path)) << c.name;
    }
    EXPECT_EQ(files::check_rewritable(path).ok(), c.written) << c.name;
  }
  // Nothing but the files themselves: no temporary stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 7);
  bm::prepare::testing::rerun_as_unprivileged_user();
}

TEST_F(Files, CreateExclusiveRefusesWhateverStandsAtThePath) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  write("existing", "mine\n");
  for (const char* name : {"dangling", "existing"}) {
    const auto fd = files::create_exclusive(dir_ / name, 0600);
    ASSERT_FALSE(fd) << name;
    EXPECT_NE(fd.error().find("os error 17"), std::string::npos) << fd.error();
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read(dir_ / "existing"), "mine\n");
  auto fd = files::create_exclusive(dir_ / "new", 0600);
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
}

TEST_F(Files, CopyReplacesALinkAtTheDestinationAndKeepsTheSourceMode) {
  const fs::path source = write("source", "#!/bin/sh\n", 0755);
  const fs::path victim = write("victim", "precious\n", 0600);
  fs::create_symlink(victim, dir_ / "dest");
  ASSERT_TRUE(files::copy_replacing(source, dir_ / "dest"));
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_FALSE(is_link(dir_ / "dest"));
  EXPECT_EQ(read(dir_ / "dest"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dir_ / "dest"), 0755u);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto refused = files::copy_replacing(fifo, dir_ / "dest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a regular file");
  EXPECT_EQ(read(dir_ / "dest"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace base
