#pragma once
// The one way this application starts a program. Every process begins the same clean way: every
// signal at its default disposition and none blocked, no descriptor of ours beyond the three
// standard streams, the soft open-files limit found before ours was raised (open_files.hpp), a
// parent-death signal, and a process group or a whole session of its own
// when asked. The supervised children (platform/child) and the tool runs (prepare/process) are
// built on it.
//
// The parent-death signal fires when the *thread* that forked a child ends, not the process, so
// every fork happens on one spawner thread that lives as long as the process: a child then lives
// exactly as long as the application, whichever thread asked for it. spawn_process blocks its
// caller for the fork and the exec only.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bm::platform {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where the new process stands among the others.
enum class Grouping {
  inherit,      // in our process group
  own_group,    // leader of a new process group (group id = its pid)
  own_session,  // leader of a new session and group, without a controlling terminal
};

struct ProcessSpec {
  std::filesystem::path program;  // a bare name is looked up in `env`'s PATH
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> env;   // the whole environment, "KEY=value" each
  // Descriptors that become standard input, output and error; -1 keeps ours. The caller keeps
  // and closes its own copies.
  int streams[3] = {-1, -1, -1};
  Grouping grouping = Grouping::inherit;
  int parent_death_signal = 0;  // 0: none
};

// A started process. Dropping it neither kills nor reaps it.
struct Spawned {
  pid_t pid = 0;
  UniqueFd pidfd;  // invalid when the process was already reaped by someone else
};

struct SpawnResult {
  std::optional<Spawned> process;
  int error = 0;  // the errno of a start that failed (lookup, fork, directory or exec)
};

SpawnResult spawn_process(const ProcessSpec& spec);

// Our environment with `remove` taken out and `set` put over it; `clear` starts from nothing.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove = {},
                                           bool clear = false);

}  // namespace bm::platform
