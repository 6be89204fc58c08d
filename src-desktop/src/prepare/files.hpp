#pragma once
// Whole-file reads and writes with the operating system's error number kept, so that callers
// can tell a missing file from an unreadable one.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "prepare/result.hpp"

namespace bm::prepare::files {

struct Read {
  std::string bytes;
  int err = 0;  // 0 on success; ENOENT for a missing file
  bool ok() const { return err == 0; }
  bool missing() const;
};

Read read(const std::filesystem::path& path);
// Replaces the whole file (created with `mode` when missing).
Status write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);
// Appends (created with `mode` when missing).
Status append(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace bm::prepare::files
