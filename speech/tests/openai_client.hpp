#pragma once
// The official openai npm client (installed by scripts/setup) as a real user of the
// speech-to-text API, for the tests built with the source folder's path.
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/tests/support.hpp"

namespace speech::testing {

inline const std::filesystem::path kOpenAiClientModules = BM_SOURCE_DIR "/.cache/npm/openai-client/node_modules";

// Lists the models and transcribes `wav` through the client; what it returned or raised, as JSON.
inline nlohmann::json run_openai_client(std::uint16_t port, const std::filesystem::path& wav,
                                        const std::string& language) {
  EXPECT_TRUE(std::filesystem::exists(kOpenAiClientModules / "openai" / "package.json"))
      << "the openai npm package is missing: run scripts/setup";
  int code = 0;
  const std::string out = capture(
      fmt::format("NODE_PATH={} node {} {} {} {} 2>&1", quote(kOpenAiClientModules.string()),
                  quote(BM_SOURCE_DIR "/speech/tests/openai_client.cjs"), port, quote(wav.string()), language),
      &code);
  EXPECT_EQ(code, 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace speech::testing
