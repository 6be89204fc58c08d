/*
 * Checks how installed.json is read, how the desktop's version is recorded in it and where the
 * file is looked for. A typical test puts a file in its own folder, makes one call and compares
 * bytes, error text or log lines. read_installed hands its error back to the caller, while
 * native_install_recorded and record_desktop_version report trouble in the log, so those tests
 * create a log::Capture before the call. The last test changes the process environment and puts it
 * back.
 */
#include "prepare/installed.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/paths.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;
using Installed = testing::TempDir;

TEST_F(Installed, ReadsObjectsAndExplainsEverythingElse) {
  struct Case {
    const char* what;
    std::optional<std::string> body;  // none: no file
    std::string error_suffix;         // empty: success
  };
  // A missing file is a success that yields an object, and so is {} behind two byte-order marks.
  // Text that parses to another type gets a different message from text that does not parse.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"object", "{\"a\":1}", ""},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", ""},
      {"array", "[1]", " is not a JSON object"},
      {"null", "null", " is not a JSON object"},
      {"broken", "{\"a\":", " is not valid JSON: "},
      {"not UTF-8", "{\"a\":\"\xFF\"}", ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "installed.json";
    // The cases share one path, so a case without a body would otherwise read the file of the case
    // before it.
    fs::remove(p);
    if (c.body) write("installed.json", *c.body);
    const auto got = read_installed(p);
    if (c.error_suffix.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_TRUE(got.value().is_object()) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().find(c.error_suffix), std::string::npos) << got.error();
      EXPECT_NE(got.error().find(p.string()), std::string::npos) << got.error();
    }
  }
  // A folder exists but has no bytes to read, so it is an error, unlike a missing file.
  fs::create_directories(dir_ / "dir.json");
  EXPECT_EQ(read_installed(dir_ / "dir.json").error(),
            "cannot read " + (dir_ / "dir.json").string() + ": Is a directory (os error 21)");
}

TEST_F(Installed, NativeCountsWhenTheMemberIsNotNull) {
  struct Case {
    const char* body;
    bool native;
  };
  // The value itself does not matter: false still counts as recorded, while null gives the same
  // answer as no member at all.
  const Case cases[] = {{"{\"native\":false}", true},
                        {"{\"native\":\"1.0\"}", true},
                        {"{\"native\":null}", false},
                        {"{}", false}};
  for (const auto& c : cases) {
    const fs::path p = write("installed.json", c.body);
    EXPECT_EQ(native_install_recorded(p), c.native) << c.body;
  }
  // An unusable file gives false, just as an absent native install does; the log line is what
  // tells the two apart.
  log::Capture capture;
  const fs::path bad = write("installed.json", "[]");
  EXPECT_FALSE(native_install_recorded(bad));
  EXPECT_TRUE(capture.contains("[Shell] " + bad.string() +
                               " is not a JSON object; cannot tell whether the native install "
                               "shares the program files"));
}

TEST_F(Installed, RecordsTheVersionKeepingOtherMembersSorted) {
  // Neither the file nor its folders exist yet, so the first call has to create both.
  const fs::path p = dir_ / "share/brindlemoorix/installed.json";
  record_desktop_version(p, "2.0.263");
  EXPECT_EQ(read(p), "{\n  \"desktop\": \"2.0.263\"\n}\n");

  write("share/brindlemoorix/installed.json", "{\"zeta\":[1,2],\"native\":{\"v\":\"1\"},\"desktop\":\"1.0\"}");
  record_desktop_version(p, "2.0.263");
  // Members are sorted by key, one to a line: zeta moves from first to last, and the old desktop
  // value 1.0 is replaced. The values of the others keep their compact form.
  EXPECT_EQ(read(p), "{\n  \"desktop\": \"2.0.263\",\n  \"native\": {\"v\":\"1\"},\n  \"zeta\": [1,2]\n}\n");
  // This is the temporary's name beside the target; a finished rewrite leaves none behind.
  EXPECT_FALSE(fs::exists(p.string() + ".tmp-" + std::to_string(::getpid())));
}

// Whatever another writer put in the file comes back in its own text: numbers no parser
// would print the same way, escapes, nesting and blanks inside a value, a key written twice.
TEST_F(Installed, OtherMembersKeepTheirTextByteForByte) {
  struct Case {
    std::string before;
    std::string after;
  };
  // Passing through a number type could turn 1e2 into 100 and 1.50 into 1.5. In the second case
  // the }] inside a string must not end the list, and blanks around a member are dropped while
  // those inside its value stay. In the third, b is written twice and the later value wins.
  const Case cases[] = {
      {"{\"big\": 123456789012345678901234567890, \"e\": 1e2, \"z\": -0, \"f\": 1.50}",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"desktop\": \"2.0.263\",\n  \"e\": 1e2,\n"
       "  \"f\": 1.50,\n  \"z\": -0\n}\n"},
      {"\xEF\xBB\xBF {\"native\" :\t{ \"path\": \"\\/opt\\u00e9\", \"list\": [ 1 , {\"a\":\"}]\"} ] } ,\r\n"
       "\"desktop\": \"1.9.0\"}\n",
       "{\n  \"desktop\": \"2.0.263\",\n  \"native\": { \"path\": \"\\/opt\\u00e9\", \"list\": [ 1 , {\"a\":\"}]\"} ] }\n}\n"},
      {"{\"b\": \"first\", \"a\": null, \"b\": \"second\", \"desktop\": 7}",
       "{\n  \"a\": null,\n  \"b\": \"second\",\n  \"desktop\": \"2.0.263\"\n}\n"},
      {"{}", "{\n  \"desktop\": \"2.0.263\"\n}\n"},
  };
  for (const auto& c : cases) {
    const fs::path p = write("installed.json", c.before);
    record_desktop_version(p, "2.0.263");
    EXPECT_EQ(read(p), c.after) << c.before;
    EXPECT_TRUE(read_installed(p)) << read(p);
  }
}

TEST_F(Installed, ARewriteKeepsTheFilesModeWhateverTheUmask) {
  // Under this mask a file created with 0666 gets 0644, so a rewrite that did not carry the old
  // mode over would make the 0600 file readable to everyone.
  const mode_t old_mask = ::umask(022);
  for (const mode_t mode : {0600u, 0640u, 0644u}) {
    const fs::path p = write("installed.json", "{\"native\": \"1.0\"}", mode);
    record_desktop_version(p, "2.0.263");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask 07777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(old_mask);
}

// A link planted at the temporary (whose pid is easy to guess) or at installed.json itself:
// the link's target keeps its bytes, and installed.json becomes a file of its own.
TEST_F(Installed, APlantedLinkIsReplacedNotWrittenThrough) {
  const std::string own = "{\"native\": \"1.0\"}\n";
  const fs::path victim = write("victim.json", own, 0644);
  const fs::path p = dir_ / "installed.json";
  const fs::path temporary = p.string() + ".tmp-" + std::to_string(::getpid());
  // The first round plants the link at the temporary and needs a regular installed.json beside it.
  // In the second round the link is installed.json, so no file is written there first.
  for (const fs::path& planted : {temporary, p}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (planted != p) write("installed.json", own);
    fs::create_symlink(victim, planted);
    record_desktop_version(p, "2.0.263");
    EXPECT_EQ(read(victim), own) << planted;
    // symlink_status does not follow the link; plain status would describe the target and hide a
    // link still in place.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(p))) << planted;
    EXPECT_EQ(read(p), "{\n  \"desktop\": \"2.0.263\",\n  \"native\": \"1.0\"\n}\n") << planted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << planted;
  }
}

// A FIFO where installed.json should be would block a reader for ever.
TEST_F(Installed, AFifoIsAFileThatCannotBeRead) {
  const fs::path p = dir_ / "installed.json";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  log::Capture capture;
  // No process holds the writing end, so a plain blocking open in either call would hang the test
  // here.
  EXPECT_FALSE(native_install_recorded(p));
  record_desktop_version(p, "2.0.263");
  EXPECT_TRUE(capture.contains("[Shell] cannot read " + p.string() +
                               ": not a regular file; cannot tell whether the native install shares the "
                               "program files"));
  EXPECT_TRUE(capture.contains("[Shell] Not recording the desktop in installed.json: cannot read " + p.string() +
                               ": not a regular file"));
  // Recording gave up before replacing anything: the FIFO has not been renamed over by a new file.
  EXPECT_EQ(fs::status(p).type(), fs::file_type::fifo);
}

TEST_F(Installed, CurrentVersionLeavesTheBytesAlone) {
  // Odd blanks and unsorted keys make a rewrite visible, since it would change these bytes even
  // with the version unchanged.
  const std::string body = "{ \"desktop\" : \"2.0.263\" ,\"b\":1}";
  const fs::path p = write("installed.json", body);
  record_desktop_version(p, "2.0.263");
  EXPECT_EQ(read(p), body);
}

TEST_F(Installed, UnusableFileIsNeverOverwritten) {
  log::Capture capture;
  const fs::path p = write("installed.json", "{broken");
  record_desktop_version(p, "2.0.263");
  EXPECT_EQ(read(p), "{broken");
  // One call gives one warning, not one for the read and another for the write.
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("[Shell] Not recording the desktop in installed.json: ", 0), 0u);
}

TEST_F(Installed, FailedWriteWarnsAndLeavesNoTarget) {
  log::Capture capture;
  // Folder x comes into being only as a parent of the obstacle below, so the target has never
  // existed.
  const fs::path p = dir_ / "x/installed.json";
  // A folder in the temporary file's place makes the write fail.
  fs::create_directories(p.string() + ".tmp-" + std::to_string(::getpid()) + "/inner");
  record_desktop_version(p, "2.0.263");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(capture.contains("[Shell] Cannot record the desktop in " + p.string() +
                               ": File exists (os error 17)"));
  // Clean-up after the failed write must not take away the folder that was in its way.
  EXPECT_TRUE(fs::is_directory(p.string() + ".tmp-" + std::to_string(::getpid()) + "/inner"));
}

TEST_F(Installed, PathFollowsXdgDataHome) {
  // A later setenv may invalidate what getenv returned, so the text is copied now; the pointer is
  // afterwards only tested for null.
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(installed_json_path(), fs::path("/xdg/brindlemoorix/installed.json"));
  setenv("HOME", "/home/someone", 1);
  // Empty or relative is unset: a relative value would follow the working directory.
  for (const char* unset : {"", "relative/data", "./data", "~/data"}) {
    setenv("XDG_DATA_HOME", unset, 1);
    EXPECT_EQ(installed_json_path(), fs::path("/home/someone/.local/share/brindlemoorix/installed.json")) << unset;
    forget_relative_xdg_data_home();
    // The relative values are removed from the environment, but the empty one stays set: for it
    // both sides are false.
    EXPECT_EQ(std::getenv("XDG_DATA_HOME") == nullptr, *unset != '\0') << unset;
  }
  // An absolute path is the form that counts, so forgetting must leave it as it is.
  setenv("XDG_DATA_HOME", "/xdg", 1);
  forget_relative_xdg_data_home();
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), "/xdg");
  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace bm::prepare
