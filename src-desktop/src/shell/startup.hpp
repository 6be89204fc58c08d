#pragma once
// The start-up task: turns a prepared state root into running services, step by step.
#include <filesystem>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "prepare/prepare.hpp"
#include "shell/application.hpp"

namespace bm::shell {

// The runtime directory under the resource directory R: R/runtime, unless only
// R/resources/runtime holds a "bin" folder (links followed).
std::filesystem::path choose_runtime_dir(const std::filesystem::path& resource_dir);

// How the preparation step is run (prepare_layout in the application; tests give their own).
using PrepareFn =
    std::function<prepare::ShellContext(std::string_view runtime, const prepare::PrepareOptions&)>;

// Runs once per process on the asynchronous runtime. A preparation that fails unexpectedly
// leaves a crashed early status naming the log file, and no supervisor.
asio::awaitable<void> startup(Application& shell, std::filesystem::path runtime_dir,
                              PrepareFn prepare = prepare::prepare_layout);

}  // namespace bm::shell
