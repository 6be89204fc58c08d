// A process that owns supervised children, for the test that kills it: it starts one child from
// its main thread, one from a thread that then ends, and one from a pool thread that then ends,
// prints their pids on one line once every starting thread is gone, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/child.hpp"
#include "platform/tests/owner_main.hpp"

namespace {

long start_sleeper() {
  bm::platform::ChildCommand command;
  command.program = "sleep";
  command.args = {"1000"};
  auto outcome = bm::platform::spawn_supervised(std::move(command));
  if (!outcome.child) {
    std::fprintf(stderr, "spawn failed: %s\n", outcome.error.c_str());
    std::_Exit(2);
  }
  return outcome.child->pid;  // the pidfd is dropped: that must not matter
}

}  // namespace

int main() { bm::testing::own_children_until_killed(start_sleeper); }
