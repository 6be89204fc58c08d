#pragma once
// Whole-file reads and writes with the operating system's error number kept, so that callers
// can tell a missing file from an unreadable one. Files are read only when they are regular
// files, and written anew without ever following a link someone planted at their path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.hpp"

namespace base::files {

struct Read {
  std::string bytes;
  int err = 0;  // 0 on success; ENOENT for a missing file
  bool ok() const { return err == 0; }
  bool missing() const;
  // The reason as one phrase: the system's error text, or "not a regular file".
  std::string error_text() const;
};

// Reads a regular file (links followed) without blocking: a FIFO, socket or device at the path
// is never opened for reading and gives EINVAL (`error_text` "not a regular file"), a folder
// EISDIR. A file longer than `limit` bytes gives EFBIG.
Read read(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// Replaces the whole file through a temporary file beside it that is created exclusively
// (never through a link, never over what stands there) and then renamed onto the path: a link
// at the path is replaced, not written through, and a reader sees the old or the new content,
// never a part. `mode`, when given, is the new file's exact mode (set before any byte is
// written); otherwise 0666 less the umask. The temporary is path + ".tmp-{pid}" unless named;
// a leftover entry there is removed first (a link is removed, its target left alone). Whatever
// fails, the temporary does not stay.
Status replace(const std::filesystem::path& path, std::string_view bytes,
               std::optional<mode_t> mode = std::nullopt,
               const std::optional<std::filesystem::path>& temporary = std::nullopt);

// Rewrites an existing file the way `replace` writes, keeping its permission bits: a reader sees
// the old or the new content, never a part, and a link at `path` keeps leading where it led, to
// the file that was replaced. A file whose mode does not let this user write it is left as it is
// (Permission denied), whoever runs the application: root included.
Status replace_contents(const std::filesystem::path& path, std::string_view bytes);
// The check `replace_contents` makes first: whether the file at the path (a link followed) has
// mode bits that let this user write it (Permission denied when not).
Status check_rewritable(const std::filesystem::path& path);

// Creates a new file for writing and returns its descriptor (close-on-exec): EEXIST when
// anything stands at the path, even a dangling link, so nothing is ever written through one.
Result<int> create_exclusive(const std::filesystem::path& path, mode_t mode);

// Writes a new file that must not exist yet (nothing at the path, not even a dangling link),
// created with `mode` less the umask.
Status write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Copies a regular file onto `to` the way `replace` writes, with the source's permission bits:
// a link at `to` is replaced by the copy, its target left as it was.
Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends (created with `mode` when missing).
Status append(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// A descriptor for appending (close-on-exec; created with `mode` less the umask when missing):
// the one way a log file is opened, by the application's log and for its children's output.
Result<int> open_append(const std::filesystem::path& path, mode_t mode = 0666);

// Replaces the whole file in place, writing through a link at the path; `replace` is the safe
// form for anything a link may be planted at.
Status write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace base::files
