#pragma once
// Supervised child processes: started by spawn_process (platform/spawn) as leaders of their own
// process groups, with a parent-death SIGTERM and standard input from the null device, and
// awaited through a pidfd on the async runtime (no thread per child).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/spawn.hpp"

namespace bm::platform {

// A command to start under supervision.
struct ChildCommand {
  std::filesystem::path program;  // a bare name is looked up in the child's PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // set over the inherited environment
  UniqueFd out;                            // standard output; inherited when not valid
  UniqueFd err;                            // standard error; inherited when not valid
};

// A started child. Dropping it neither kills nor reaps the process.
struct ChildProcess {
  std::uint32_t pid = 0;
  UniqueFd pidfd;
};

struct SpawnOutcome {
  std::optional<ChildProcess> child;
  std::string error;            // the operating system's text, when it could not be started
  bool exited_at_once = false;  // it started but was already reaped by someone else
};

// Starts `command` on the spawner thread (blocks the caller for the fork and exec only). The
// child leads a new process group, gets SIGTERM when this process dies, reads standard input
// from /dev/null, starts with an empty signal mask and default signal dispositions, and inherits
// no descriptor of ours beyond its three standard streams.
SpawnOutcome spawn_supervised(ChildCommand command);

// Resumes once the child has ended (or the wait was cancelled: then false). Does not reap.
asio::awaitable<bool> wait_ended(const ChildProcess& child);

// Reaps an ended child: its exit status for a normal exit, none when a signal ended it or the
// wait failed.
std::optional<int> reap(ChildProcess& child);

// SIGKILL to the child's whole process group. Safe until the child is reaped: the group id
// cannot be reused while its leader is a zombie.
void kill_group(const ChildProcess& child);

}  // namespace bm::platform
