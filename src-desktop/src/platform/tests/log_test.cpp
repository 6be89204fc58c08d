#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/bm-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(LogLine, HasTheFixedForm) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(bm::log::format_line(bm::log::Level::warn, "brindlemoorix_desktop_lib::supervisor",
                                 "[Supervisor] x", t),
            "[2026-01-05][07:03:09][WARN][brindlemoorix_desktop_lib::supervisor] [Supervisor] x");
}

TEST(SizeLimitedFile, StartsANewFileAtTheLimitEdge) {
  TempDir dir;
  auto path = dir.path / "desktop.log";
  const std::string ten(9, 'a');  // 9 characters and the line end: 10 bytes

  struct Case {
    std::uintmax_t existing;  // bytes already in the file
    std::size_t line_len;     // bytes of the new line, line end included
    std::uintmax_t expected;  // size after the append
  };
  const Case cases[] = {
      {39990, 10, 40000},  // exactly at the limit: kept
      {39991, 10, 10},     // one past: new file with only the line
      {0, 40010, 40010},   // a line longer than the limit goes whole into an empty file
      {5, 40010, 40010},   // ... and into a fresh one when the file is not empty
  };
  for (const auto& c : cases) {
    fs::remove(path);
    { std::ofstream(path, std::ios::binary) << std::string(c.existing, 'x'); }
    bm::log::SizeLimitedFile file(path, bm::log::kFileLimit);
    std::string line(c.line_len - 1, 'l');
    line += '\n';
    file.append(line);
    EXPECT_EQ(fs::file_size(path), c.expected) << "existing " << c.existing << " line " << c.line_len;
  }
}

TEST(SizeLimitedFile, CountsWhatItWritesItself) {
  TempDir dir;
  auto path = dir.path / "desktop.log";
  bm::log::SizeLimitedFile file(path, 100);
  const std::string line(49, 'a');
  file.append(line + "\n");
  file.append(line + "\n");  // 100: still fits
  EXPECT_EQ(fs::file_size(path), 100u);
  file.append("b\n");  // would be 102: new file
  EXPECT_EQ(slurp(path), "b\n");
}

TEST(Log, WritesInfoAndAboveIntoTheFileAndCaptures) {
  TempDir dir;
  bm::log::open_file(dir.path / "logs");
  bm::log::Capture capture;
  bm::log::info("brindlemoorix_desktop_lib", "[Shell] hello {}", 1);
  bm::log::debug("brindlemoorix_desktop_lib", "[Shell] dropped");
  bm::log::error("brindlemoorix_desktop_lib", "[Shell] bad {}", "thing");
  bm::log::close_file();

  auto text = slurp(dir.path / "logs" / "desktop.log");
  EXPECT_NE(text.find("][INFO][brindlemoorix_desktop_lib] [Shell] hello 1\n"), std::string::npos);
  EXPECT_NE(text.find("][ERROR][brindlemoorix_desktop_lib] [Shell] bad thing\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"[Shell] hello 1", "[Shell] bad thing"}));
}
