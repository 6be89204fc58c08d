/*
 * Formats each log line once and sends it, under one process-wide lock, to standard output, to the
 * log file if one is open, and to every living Capture. The file counts its own bytes and starts
 * over when the next line would not fit. Captures add and remove themselves under the same lock,
 * so a write never meets one that is half destroyed.
 */
#include "platform/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/files.hpp"

namespace bm::log {
namespace {

struct Logger {
  std::mutex mutex;
  std::unique_ptr<SizeLimitedFile> file;
  std::vector<Capture*> captures;
};

// Built on first use, so logging also works from other static initialisers.
Logger& logger() {
  static Logger instance;
  return instance;
}

// Loops because write may take only part of the data; an interrupted call is retried, any other
// error gives up.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::tm& t) {
  // std::tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 11 prints 2026-12.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, level_name(level),
                     target, message);
}

SizeLimitedFile::SizeLimitedFile(std::filesystem::path path, std::uintmax_t limit)
    : path_(std::move(path)), limit_(limit) {
  open();
}

SizeLimitedFile::~SizeLimitedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SizeLimitedFile::open() {
  auto fd = base::files::open_append(path_);
  fd_ = fd ? *fd : -1;
  size_ = 0;
  // The size on disk counts, so lines left by an earlier run use up the limit too.
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
}

void SizeLimitedFile::append(std::string_view line) {
  // With a limit of 40000 and 39950 bytes written, a line of 60 would make 40010, so the file is
  // replaced first. An empty file is never replaced, as that would gain no room.
  if (size_ > 0 && size_ + line.size() > limit_) {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    open();
  }
  // Without an open file the line is dropped quietly; standard output has it already.
  if (fd_ < 0) return;
  if (write_all(fd_, line)) size_ += line.size();
}

void open_file(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  // Opened before the lock is taken, so other threads can log meanwhile. A folder that cannot be
  // created shows up only as a file that is not open.
  auto file = std::make_unique<SizeLimitedFile>(logs_dir / "desktop.log", kFileLimit);
  std::lock_guard lock(logger().mutex);
  logger().file = std::move(file);
}

void close_file() {
  std::lock_guard lock(logger().mutex);
  logger().file.reset();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::debug || level == Level::trace) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = format_line(level, target, message, local);
  line += '\n';

  auto& l = logger();
  // Held across all outputs, so lines keep the same order in each. Capture locks are taken inside
  // this one; taking them the other way round could deadlock.
  std::lock_guard lock(l.mutex);
  write_all(STDOUT_FILENO, line);
  if (l.file) l.file->append(line);
  for (Capture* capture : l.captures) capture->add({level, std::string(target), std::string(message)});
}

Capture::Capture() {
  std::lock_guard lock(logger().mutex);
  logger().captures.push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(logger().mutex);
  auto& c = logger().captures;
  c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void Capture::add(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  // Compares the whole message, not a part of it.
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message == message; });
}

}  // namespace bm::log
