#pragma once
// Failures as values: one user-facing sentence, never an exception across a module boundary.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bm::platform {

struct Failure {
  std::string message;
};

// Either a value or a failure.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Failure> v_;
};

// The outcome of an operation without a value: nullopt is success, otherwise the failure text.
using Status = std::optional<std::string>;

}  // namespace bm::platform
