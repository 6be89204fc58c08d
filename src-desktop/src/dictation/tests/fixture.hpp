#pragma once
// What the application-side dictation tests share: a temporary HOME (so the state root is ours),
// a running async runtime, the DictationApp over them with the events it emitted, and a way to
// run a task to its end.
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dictation/app.hpp"
#include "speech/tests/support.hpp"
#include "prepare/paths.hpp"

namespace bm::dictation::testing {

class DictationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    for (const char* key : {"DICTATION_LANGUAGE", "DICTATION_MODEL_BASE_URL", "DICTATION_ON_DEVICE"}) unsetenv(key);
    app_.state = &state_;
    app_.runtime = &runtime_;
    app_.context = [this] { return context_; };
    app_.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    app_.timing.retry_unit = std::chrono::milliseconds(10);
  }

  std::filesystem::path root() const { return prepare::state_root(); }
  std::filesystem::path models() const { return root() / "models"; }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Runs an awaitable on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.io(), std::move(task), asio::use_future).get();
  }

  speech::testing::TempDir home_;
  DictationState state_;
  std::shared_ptr<const prepare::ShellContext> context_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  DictationApp app_;
  // Last, so that its threads are joined before anything a background task touches goes away.
  platform::Runtime runtime_{2, 4};
};

}  // namespace bm::dictation::testing
