/*
 * Checks the stored assets against the files they were made from, with command-line tools (brotli,
 * openssl and base64, ImageMagick) as an independent second opinion. The tools have to be
 * installed: run() passes on only what a command printed, so a missing one shows up as a mismatch.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace bm::shell;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output of a shell command, read whole.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

// The brotli command-line decoder reads the stored streams independently of our code.
TEST(Assets, StoresExactlyTheTwoFilesCompressed) {
  ASSERT_EQ(assets::entries().size(), 2u);
  EXPECT_EQ(assets::entries()[0].path, "/index.html");
  EXPECT_EQ(assets::entries()[1].path, "/splash.js");
  for (const auto& entry : assets::entries()) {
    SCOPED_TRACE(std::string(entry.path));
    const std::string source = read_file(std::string(BM_SPLASH_DIR) + std::string(entry.path));
    ASSERT_FALSE(source.empty());
    // A writable array, because mkstemp puts the real name in place of the X's.
    char name[] = "/tmp/bm-asset-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "wb");
    fwrite(entry.stored.data(), 1, entry.stored.size(), file);
    // Closing flushes the buffered bytes, which brotli must find in the file on the next line.
    fclose(file);
    EXPECT_EQ(run(std::string("brotli -dc ") + name), source);
    std::remove(name);
    EXPECT_LT(entry.stored.size(), source.size());
  }
}

TEST(Assets, ScriptHashIsTheDigestOfTheBuiltScript) {
  const std::string expected =
      "'sha256-" +
      run("openssl dgst -sha256 -binary '" BM_SPLASH_DIR "/splash.js' | base64 -w0") + "'";
  EXPECT_EQ(assets::script_hash(), expected);
  // One quote, "sha256-" (7), 44 base64 characters for the 32-byte digest and the closing quote:
  // 53.
  EXPECT_EQ(assets::script_hash().size(), 53u);
}

TEST(Assets, WindowIconIsTheDecodedSmallPng) {
  // ImageMagick decodes the same file independently.
  const std::string rgba = run("convert '" BM_ICON_PNG "' -depth 8 rgba:-");
  // 32 x 32 pixels of 4 bytes each.
  ASSERT_EQ(rgba.size(), 4096u);
  auto icon = assets::window_icon();
  EXPECT_EQ(std::string(icon.begin(), icon.end()), rgba);
  EXPECT_EQ(icon[3], 0) << "the rounded corner is transparent";
  // Row 16, column 2: pixel 514, whose alpha is byte 2059.
  EXPECT_EQ(icon[(16 * 32 + 2) * 4 + 3], 255) << "the body is opaque";
}
