#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace base::files {
namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Result<int> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Failure{os_error(errno)};
  return fd;
}

Status write_with_flags(const std::filesystem::path& path, std::string_view bytes, int flags,
                        mode_t mode) {
  auto fd = open_for_writing(path, flags, mode);
  if (!fd) return failure(fd.error());
  Status written = write_all(*fd, bytes);
  if (::close(*fd) != 0 && written) written = failure(os_error(errno));
  return written;
}

// Why a path cannot be read as a file: 0 for a regular file, else the error number.
int not_a_file(mode_t kind) {
  if (S_ISREG(kind)) return 0;
  return S_ISDIR(kind) ? EISDIR : EINVAL;
}

// The temporary's descriptor: created exclusively, once more after removing a leftover entry
// (an earlier run with the same pid, or something planted there).
Result<int> open_temporary(const std::filesystem::path& temporary, mode_t mode) {
  auto fd = create_exclusive(temporary, mode);
  if (!fd && ::unlink(temporary.c_str()) == 0) fd = create_exclusive(temporary, mode);
  return fd;
}

// Fills the temporary through `fill`, then renames it onto `path`; the temporary never stays.
template <class Fill>
Status replace_with(const std::filesystem::path& path, mode_t create_mode,
                    std::optional<mode_t> exact_mode,
                    const std::optional<std::filesystem::path>& temporary, Fill fill) {
  const std::filesystem::path temp =
      temporary.value_or(std::filesystem::path(path.string() + fmt::format(".tmp-{}", ::getpid())));
  auto fd = open_temporary(temp, create_mode);
  if (!fd) return failure(fd.error());
  Status done = success();
  // The umask may have narrowed the mode at creation; an exact one is set before the content.
  if (exact_mode && ::fchmod(*fd, *exact_mode) != 0) done = failure(os_error(errno));
  if (done) done = fill(*fd);
  if (done && ::fsync(*fd) != 0) done = failure(os_error(errno));
  if (::close(*fd) != 0 && done && errno != EINTR) done = failure(os_error(errno));
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = failure(os_error(errno));
  if (!done) ::unlink(temp.c_str());
  return done;
}

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The permission bits a write by this user is judged by: the owner's for the owner, the group's
// for a member of the file's group, the others' for everyone else. Root is held to them too, so
// that a file its user made read-only stays read-only when the application runs with more
// rights than the user.
bool mode_allows_write(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

bool Read::missing() const { return err == ENOENT || err == ENOTDIR; }

std::string Read::error_text() const {
  return err == EINVAL ? std::string("not a regular file") : os_error(err);
}

Read read(const std::filesystem::path& path, std::size_t limit) {
  Read out;
  // A FIFO would block the open and every read; a device may act on being opened. Look first,
  // open without blocking, and look again at what was opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.err = errno;
    return out;
  }
  if ((out.err = not_a_file(st.st_mode)) != 0) return out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  out.err = ::fstat(fd, &st) != 0 ? errno : not_a_file(st.st_mode);
  if (out.err != 0) {
    ::close(fd);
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
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.bytes.size()) {
      out.err = EFBIG;
      out.bytes.clear();
      break;
    }
    out.bytes.append(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Failure{os_error(errno)};
  return fd;
}

Status write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fd = create_exclusive(path, mode);
  if (!fd) return failure(fd.error());
  Status written = write_all(*fd, bytes);
  if (::close(*fd) != 0 && written && errno != EINTR) written = failure(os_error(errno));
  return written;
}

Status replace(const std::filesystem::path& path, std::string_view bytes,
               std::optional<mode_t> mode, const std::optional<std::filesystem::path>& temporary) {
  return replace_with(path, mode.value_or(0666) & 0777, mode, temporary,
                      [bytes](int fd) { return write_all(fd, bytes); });
}

namespace {

// The file's status, when its mode lets this user write it. A rename would replace a file its
// mode protects from writing: refused as a write would be.
Result<struct stat> rewritable_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failure{os_error(errno)};
  if (!mode_allows_write(st)) return Failure{os_error(EACCES)};
  return st;
}

}  // namespace

Status check_rewritable(const std::filesystem::path& path) {
  const auto status = rewritable_status(path);
  if (!status) return failure(status.error());
  return success();
}

Status replace_contents(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) target = path;
  const auto old = rewritable_status(target);
  if (!old) return failure(old.error());
  return replace(target, bytes, old->st_mode & 07777);
}

Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const Read source = read(from);
  if (!source.ok()) return failure(source.error_text());
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return failure(os_error(errno));
  const mode_t mode = st.st_mode & 07777;
  return replace_with(to, mode & 0777, mode, std::nullopt,
                      [&source](int fd) { return write_all(fd, source.bytes); });
}

Status write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_with_flags(path, bytes, O_TRUNC, mode);
}

Status append(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_with_flags(path, bytes, O_APPEND, mode);
}

Result<int> open_append(const std::filesystem::path& path, mode_t mode) {
  return open_for_writing(path, O_APPEND, mode);
}

}  // namespace base::files
