// A process that starts tool runs, for the tests that need a whole application around them:
//   tool_owner orphans  starts a tool run from its main thread, one from a thread that then ends
//                       and one from a pool thread that then ends, prints their pids on one line
//                       once every starting thread is gone, and waits to be killed;
//   tool_owner tty      prints whether it has a controlling terminal itself and whether a tool
//                       run it starts has one ("own: yes, tool: no");
//   tool_owner terminate PID GRACE
//                       stops the process as the application would, its log on standard output
//                       (run as another user than the process's).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tests/owner_main.hpp"
#include "prepare/process.hpp"

namespace {

using bm::prepare::Child;
using bm::prepare::Command;
using bm::prepare::Stdio;

std::vector<Child> started;

long start_sleeper() {
  Command command;
  command.program = "sleep";
  command.args = {"1000"};
  command.in = Stdio::null();
  command.out = Stdio::null();
  auto child = bm::prepare::spawn(command);
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    std::_Exit(2);
  }
  const pid_t pid = child->pid();
  started.push_back(std::move(child.value()));
  return pid;
}

bool has_terminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tty") {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "if (exec 3</dev/tty) 2>/dev/null; then echo yes; else echo no; fi"};
    command.in = Stdio::null();
    command.out = Stdio::piped();
    auto run = bm::prepare::run_with_timeout(command, 20);
    if (!run) {
      std::fprintf(stderr, "run failed: %s\n", run.error().c_str());
      return 2;
    }
    std::printf("own: %s, tool: %s\n", has_terminal() ? "yes" : "no",
                run->out == "yes\n" ? "yes" : "no");
    return 0;
  }
  if (mode == "terminate" && argc == 4) {
    bm::prepare::terminate(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (mode != "orphans") return 2;
  bm::testing::own_children_until_killed(start_sleeper);
}
