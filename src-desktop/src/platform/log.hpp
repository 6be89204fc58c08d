#pragma once
// The application's one log: standard output and desktop.log in the state root's logs folder.
// Lines read "[date][time][LEVEL][target] message" in local time; debug and trace are dropped.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace bm::log {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// "[2026-12-21][22:13:05][INFO][target] message" (no line end).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::tm& local_time);

// A log file that never grows past `limit` bytes: a line that would take it past the limit
// deletes the file and starts a new one holding that line.
class SizeLimitedFile {
 public:
  SizeLimitedFile(std::filesystem::path path, std::uintmax_t limit);
  ~SizeLimitedFile();
  SizeLimitedFile(const SizeLimitedFile&) = delete;
  SizeLimitedFile& operator=(const SizeLimitedFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Appends `line` (which must already end in "\n").
  void append(std::string_view line);

 private:
  void open();
  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::uintmax_t size_ = 0;
  int fd_ = -1;
};

inline constexpr std::uintmax_t kFileLimit = 40000;

// Starts writing into logs_dir/desktop.log as well as standard output (creates the folder).
void open_file(const std::filesystem::path& logs_dir);
// Back to standard output only (tests).
void close_file();

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// One record as a listener sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it lives (for tests that check log lines).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  bool contains(std::string_view message) const;

 private:
  friend void write(Level, std::string_view, std::string_view);
  void add(Record record);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace bm::log
