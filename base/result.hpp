#pragma once
// Failures as values, never an exception across a module boundary. The error is one
// user-facing sentence (`Failure`) unless a caller must tell failures apart: then it is a type
// of the module's own that carries its kind beside the text.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Failure {
  std::string message;
};

// Either a value or an error.
template <class T, class E = Failure>
class Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "a value and an error of one type");

 public:
  // As std::expected: a default result holds a value-initialised T, a success for a Status. The
  // async runtime needs it to hand a coroutine's result back.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

  // The sentence of a plain `Failure`; the whole error value of any other error type.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Failure>)
      return static_cast<const std::string&>(std::get<1>(v_).message);
    else
      return static_cast<const E&>(std::get<1>(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value; ok() and error() read as for any other result, so that a status
// tests true exactly when the operation succeeded, as every Result does.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }
inline Status failure(std::string error) { return Failure{std::move(error)}; }

}  // namespace base
