/*
 * Moves whole files through raw descriptors, opened and closed within one call, and hands errno
 * back to the caller as a number or as text. Both writers share one helper and differ only in the
 * open flag.
 */
#include "prepare/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "prepare/text.hpp"

namespace bm::prepare::files {
namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(text::os_error(errno));
    }
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Status write_with_flags(const std::filesystem::path& path, std::string_view bytes, int flags,
                        mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return failure(text::os_error(errno));
  Status written = write_all(fd, bytes);
  // Closing can report a delayed write error; an earlier failure is kept over it.
  if (::close(fd) != 0 && written) written = failure(text::os_error(errno));
  return written;
}

}  // namespace

// ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
bool Read::missing() const { return err == ENOENT || err == ENOTDIR; }

Read read(const std::filesystem::path& path) {
  Read out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  // Large reads: files under /proc are built afresh for every read.
  const std::unique_ptr<char[]> buf(new char[1 << 20]);
  const std::size_t size = 1 << 20;
  while (true) {
    const ssize_t n = ::read(fd, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      // Drops earlier chunks, so a failed read never passes for a shorter file.
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_with_flags(path, bytes, O_TRUNC, mode);
}

Status append(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // With O_APPEND the kernel picks the current end at each write, even after another process has
  // appended.
  return write_with_flags(path, bytes, O_APPEND, mode);
}

}  // namespace bm::prepare::files
