/*
 * Helpers for speech tests: scratch directories, whole-file reads and writes, and shell commands
 * that synthesize speech or decode audio. Paths and text pass through quote() before speak() or
 * sox_float_samples() hands a command to run() or capture(). A failed tool records a non-fatal
 * gtest failure and still returns, so callers must check the result before relying on it.
 */
#include "speech/tests/support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace speech::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bm-dictation-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ can be set only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps filesystem errors from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Single quotes allow no escapes inside, so close, add an escaped quote and reopen: it's
      // becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ok) << "command failed: " << command;
  return ok;
}

std::string capture(const std::string& command, int* exit_code) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (exit_code != nullptr) *exit_code = -1;
    return out;
  }
  std::array<char, 65536> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // A child killed by a signal has no exit status and yields -1.
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool speak(const std::filesystem::path& out, const std::string& text) {
  return run("espeak-ng -v en -s 160 -w " + quote(out.string()) + " " + quote(text) +
             " 2>/dev/null");
}

std::vector<float> sox_float_samples(const std::filesystem::path& wav) {
  int code = 0;
  const std::string raw =
      capture("sox " + quote(wav.string()) + " -t f32 -e floating-point -b 32 - 2>/dev/null", &code);
  EXPECT_EQ(code, 0) << "sox could not convert " << wav;
  // Integer division drops a trailing partial sample: 10 bytes give 2 floats.
  std::vector<float> samples(raw.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

}  // namespace speech::testing
