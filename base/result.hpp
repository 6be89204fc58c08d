#pragma once
// Failures as values: one user-facing sentence, never an exception across a module boundary.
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

// Success without a value; ok() and error() read as for any other result, so that a status
// tests true exactly when the operation succeeded, as every Result does.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }
inline Status failure(std::string error) { return Failure{std::move(error)}; }

}  // namespace bm::platform
