#pragma once
// The names of this process's threads as /proc/self/task/*/comm gives them, for the tests that
// check that every thread of ours is named by its job. Libraries start threads of their own
// (a sanitizer's, WebKit's), so a test compares what its subject started with what was there.
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace bm::testing {

// Each thread by its id.
inline std::map<pid_t, std::string> thread_names() {
  std::map<pid_t, std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.emplace(static_cast<pid_t>(std::stol(task.path().filename())), name);
  }
  return names;
}

// The name of the thread that calls it.
inline std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The name the main thread and every thread not named by its job carry.
inline std::string process_name() { return thread_names()[::getpid()]; }

// The names of the threads there now that were not among `before`, one entry each.
inline std::multiset<std::string> started_since(const std::map<pid_t, std::string>& before) {
  std::multiset<std::string> started;
  for (const auto& [tid, name] : thread_names())
    if (!before.count(tid)) started.insert(name);
  return started;
}

}  // namespace bm::testing
