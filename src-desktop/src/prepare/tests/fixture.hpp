#pragma once
// The temporary folder of every preparation test.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace bm::prepare::testing {

using ::base::testing::TempDir;

}  // namespace bm::prepare::testing
