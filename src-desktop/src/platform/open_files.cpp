#include "platform/open_files.hpp"

#include <atomic>
#include <mutex>

namespace bm::platform {
namespace {

// 0 until the limit was raised: no process runs with a soft limit of 0 descriptors.
std::atomic<rlim_t> found_soft_limit{0};

}  // namespace

void raise_open_files_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t found = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) found_soft_limit = found;
  });
}

std::uint64_t open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

std::optional<rlim_t> started_programs_open_files_limit() {
  const rlim_t found = found_soft_limit;
  if (found == 0) return std::nullopt;
  return found;
}

}  // namespace bm::platform
