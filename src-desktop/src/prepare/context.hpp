#pragma once
// The record the preparation hands to the rest of the run: the layout, the ports, the
// children's environment and a few slots that later steps change, each behind its own mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prepare/db_plan.hpp"
#include "prepare/env.hpp"
#include "prepare/paths.hpp"

namespace bm::prepare {

// One value behind its own mutex, taken for one read or one update. The slot is changeable
// through a const record: the record's plain fields never change once shared, its slots do.
// Moving takes the source's lock (done only while the record is being built). There is no
// copy: a copied slot would silently stop being the shared one.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  Guarded(Guarded&& other) noexcept : value_(other.take()) {}
  Guarded& operator=(Guarded&& other) noexcept {
    if (this != &other) set(other.take());
    return *this;
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) const {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f(value&)` under the lock; `f` must not take another slot's lock.
  template <class F>
  auto update(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  T take() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }
  mutable std::mutex mutex_;
  mutable T value_{};
};

struct ShellContext {
  Paths shell_paths;
  // A PostgreSQL problem discovery found that could not yet become the "pg-system" note;
  // plan_database reports it when the PostgreSQL programs are missing.
  std::optional<std::string> pg_problem;
  EnvMap child_env;  // additions for every child and for the administration tool
  Guarded<std::optional<bool>> runs_services;
  Guarded<std::optional<DbPlan>> db_plan;
  Guarded<std::optional<std::string>> internal_api_token;
  Guarded<std::map<std::string, std::string>> degraded;  // note key -> user text
  Guarded<std::vector<std::string>> notified_lines;
  std::optional<std::uint16_t> stt_port;
  std::uint16_t web_port = kDefaultWebPort;
  std::uint16_t worker_port = kDefaultWorkerPort;
};

// A present text inserts or replaces the note under `key`; none removes it.
void set_degraded(const ShellContext& context, const std::string& key,
                  std::optional<std::string> text);

}  // namespace bm::prepare
