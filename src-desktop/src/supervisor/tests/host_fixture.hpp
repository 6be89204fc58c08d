#pragma once
// The world a host test runs in: a scratch folder holding the ShellContext's paths, both service
// ports refused until a test serves one, and a runtime to run the host's steps on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "prepare/context.hpp"
#include "supervisor/host.hpp"
#include "testing/raw_peer.hpp"

namespace bm::supervisor::testing {

using bm::test::RawPeer;
using bm::test::refused_port;

// An answer with a Content-Length, as a dashboard writes it.
inline std::string reply(int status, const std::string& body = "{}") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

class HostFixture : public ::testing::Test {
 protected:
  // `prefix` names the scratch folder, beside the process id and the test's name.
  explicit HostFixture(const std::string& prefix) {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("{}-{}-{}", prefix, ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto& p = context_->shell_paths;
    p.root = dir_ / "root";
    p.runtime = dir_ / "runtime";
    p.child_root = p.root;
    p.env_file = p.root / ".env";
    p.run_dir = p.root / "run";
    p.logs_dir = p.root / "logs";
    std::filesystem::create_directories(p.run_dir);
    context_->web_port = refused_port();
    context_->worker_port = refused_port();
  }
  ~HostFixture() override {
    runtime_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Runs a step of the host on the runtime; results travel wrapped (they have no empty value).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *asio::co_spawn(runtime_.io(), wrapped(std::move(task)), asio::use_future).get();
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(runtime_.io(), std::move(task), asio::use_future).get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<prepare::ShellContext> context_ = std::make_shared<prepare::ShellContext>();
  HostTiming timing_;
  platform::Runtime runtime_{2, 2};
};

}  // namespace bm::supervisor::testing
