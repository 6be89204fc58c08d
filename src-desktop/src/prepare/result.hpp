#pragma once
// Failures cross module boundaries as values (one user-facing sentence), never as exceptions.
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace bm::prepare {

using platform::Failure;
using platform::Result;

// Success without a value; ok() and error() read as for any other result.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }
inline Status failure(std::string error) { return Failure{std::move(error)}; }

}  // namespace bm::prepare
