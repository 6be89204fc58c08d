#pragma once
// What the speech library's tests share: a temporary folder, commands run through the shell, and real
// audio files made by espeak-ng and sox.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace speech::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `command` through /bin/sh; fails the current test (and returns false) on a non-zero exit.
bool run(const std::string& command);
// Runs `command` and returns its standard output; `exit_code` receives its exit status.
std::string capture(const std::string& command, int* exit_code = nullptr);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// `text` spoken by espeak-ng into a WAV file (22050 Hz mono 16-bit).
bool speak(const std::filesystem::path& out, const std::string& text);

// A shell-quoted path or word.
std::string quote(const std::string& text);

// Samples as raw 32-bit floats read back through sox (the reference conversion).
std::vector<float> sox_float_samples(const std::filesystem::path& wav);

}  // namespace speech::testing
