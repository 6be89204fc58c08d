// The server in front of the real whisper.cpp engine, loaded from a generated tiny model: the
// whole upload path runs for real, and the engine's random tokens come back as JSON text.
#include <future>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/engine.hpp"
#include "speech/server.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "speech/tools/tiny_model.hpp"

namespace speech {
namespace {

using testing::quote;

TEST(SttServerWithEngine, UploadsAreTranscribedByWhisper) {
  testing::TempDir dir;
  const auto model = dir / "tiny.bin";
  const base::Status written = tools::write_tiny_model(model);
  ASSERT_TRUE(written) << written.error();
  const auto loaded = load_whisper(model);
  ASSERT_TRUE(loaded) << loaded.error();
  const std::shared_ptr<const Transcriber> engine = *loaded;

  const auto speech = dir / "speech.wav";
  ASSERT_TRUE(testing::speak(speech, "Open the report."));
  const auto stereo = dir / "stereo.wav";
  ASSERT_TRUE(testing::run(fmt::format("sox {} -r 48000 -c 2 -b 32 -e floating-point {}", quote(speech.string()),
                                       quote(stereo.string()))));

  testing::ServerHarness harness;
  const auto port = harness.start([engine](std::span<const float> samples, const std::optional<std::string>& language) {
    return engine->transcribe(samples, language);
  });
  std::vector<std::future<std::string>> answers;
  // Two at once on one engine: a 22 kHz 16-bit upload in English, a 48 kHz float stereo one
  // whose language the engine detects.
  for (const auto& [file, language] : {std::pair{speech, "en"}, std::pair{stereo, ""}}) {
    const std::string lang = *language ? fmt::format("-F language={} ", language) : "";
    answers.push_back(std::async(std::launch::async, [=] {
      return testing::capture(fmt::format("curl -s --noproxy '*' --max-time 60 -w '\\n%{{http_code}}' {}-F {} "
                                          "http://127.0.0.1:{}/v1/audio/transcriptions",
                                          lang, quote("file=@" + file.string()), port));
    }));
  }
  for (auto& answer : answers) {
    const std::string out = answer.get();
    const auto cut = out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    EXPECT_EQ(out.substr(cut + 1), "200") << out;
    const auto json = nlohmann::json::parse(out.substr(0, cut), nullptr, false);
    ASSERT_TRUE(json.is_object()) << out;
    EXPECT_TRUE(json["text"].is_string()) << out;
    EXPECT_EQ(json.size(), 1u) << out;
  }
}

}  // namespace
}  // namespace speech
