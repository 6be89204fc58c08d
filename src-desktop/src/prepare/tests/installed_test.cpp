#include "prepare/installed.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/log.hpp"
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
  fs::create_directories(dir_ / "dir.json");
  EXPECT_EQ(read_installed(dir_ / "dir.json").error(),
            "cannot read " + (dir_ / "dir.json").string() + ": Is a directory (os error 21)");
}

TEST_F(Installed, NativeCountsWhenTheMemberIsNotNull) {
  struct Case {
    const char* body;
    bool native;
  };
  const Case cases[] = {{"{\"native\":false}", true},
                        {"{\"native\":\"1.0\"}", true},
                        {"{\"native\":null}", false},
                        {"{}", false}};
  for (const auto& c : cases) {
    const fs::path p = write("installed.json", c.body);
    EXPECT_EQ(native_install_recorded(p), c.native) << c.body;
  }
  log::Capture capture;
  const fs::path bad = write("installed.json", "[]");
  EXPECT_FALSE(native_install_recorded(bad));
  EXPECT_TRUE(capture.contains("[Shell] " + bad.string() +
                               " is not a JSON object; cannot tell whether the native install "
                               "shares the program files"));
}

TEST_F(Installed, RecordsTheVersionKeepingOtherMembersSorted) {
  const fs::path p = dir_ / "share/brindlemoorix/installed.json";
  record_desktop_version(p, "2.0.263");
  EXPECT_EQ(read(p), "{\n  \"desktop\": \"2.0.263\"\n}\n");

  write("share/brindlemoorix/installed.json", "{\"zeta\":[1,2],\"native\":{\"v\":\"1\"},\"desktop\":\"1.0\"}");
  record_desktop_version(p, "2.0.263");
  EXPECT_EQ(read(p),
            "{\n  \"desktop\": \"2.0.263\",\n  \"native\": {\n    \"v\": \"1\"\n  },\n  \"zeta\": [\n"
            "    1,\n    2\n  ]\n}\n");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp-" + std::to_string(::getpid())));
}

TEST_F(Installed, CurrentVersionLeavesTheBytesAlone) {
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
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("[Shell] Not recording the desktop in installed.json: ", 0), 0u);
}

TEST_F(Installed, FailedWriteWarnsAndLeavesNoTarget) {
  log::Capture capture;
  const fs::path p = dir_ / "x/installed.json";
  // A folder in the temporary file's place makes the write fail.
  fs::create_directories(p.string() + ".tmp-" + std::to_string(::getpid()) + "/inner");
  record_desktop_version(p, "2.0.263");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(capture.contains("[Shell] Cannot record the desktop in " + p.string() +
                               ": Is a directory (os error 21)"));
}

TEST_F(Installed, PathFollowsXdgDataHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(installed_json_path(), fs::path("/xdg/brindlemoorix/installed.json"));
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(installed_json_path(), fs::path("/home/someone/.local/share/brindlemoorix/installed.json"));
  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace bm::prepare
