#pragma once
// Failures cross module boundaries as values (one user-facing sentence), never as exceptions.
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace bm::prepare {

using platform::Done;
using platform::Failure;
using platform::Result;
using platform::Status;
using platform::failure;
using platform::success;

}  // namespace bm::prepare
