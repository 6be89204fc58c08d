// The local speech-to-text service as the application starts it: the transcription function
// with its language choice and its background fetch, and the server on a real port.
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/engine_slot.hpp"
#include "dictation/models.hpp"
#include "dictation/stt_service.hpp"
#include "dictation/tests/file_server.hpp"
#include "dictation/tests/fixture.hpp"
#include "dictation/tools/tiny_model.hpp"

namespace bm::dictation {
namespace {

using namespace std::chrono_literals;

// Remembers the language of every call.
class RecordingEngine final : public ::dictation::Transcriber {
 public:
  ::dictation::TranscribeResult transcribe(std::span<const float>, const std::optional<std::string>& language) const override {
    std::lock_guard lock(mutex_);
    languages_.push_back(language);
    return {"said", std::nullopt};
  }
  std::optional<std::string> last() const {
    std::lock_guard lock(mutex_);
    return languages_.back();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::optional<std::string>> languages_;
};

class SttService : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    server_ = std::make_unique<::dictation::testing::FileServer>("not a model");
    setenv("DICTATION_MODEL_BASE_URL", server_->base().c_str(), 1);
  }
  void install_base_placeholder() {
    std::filesystem::create_directories(models());
    ::dictation::testing::write_file(models() / "ggml-base.bin", std::string(::dictation::MODELS[0].size, 'x'));
  }
  // Whether the server saw a request for the base model within a few seconds.
  bool fetch_started() const {
    for (int i = 0; i < 300 && server_->requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    return server_->requests() > 0 && server_->paths().front() == "/ggml-base.bin";
  }
  std::unique_ptr<::dictation::testing::FileServer> server_;
};

TEST_F(SttService, PicksTheDeviceLanguageThenTheRequestsThenTheSettingReadAtStart) {
  install_base_placeholder();
  auto engine = std::make_shared<RecordingEngine>();
  DictationState state([engine](const std::filesystem::path&) { return ::dictation::LoadResult{engine, std::nullopt}; });
  app_.state = &state;
  setenv("DICTATION_LANGUAGE", "PL", 1);
  const auto transcribe = make_transcribe_fn(app_);
  setenv("DICTATION_LANGUAGE", "it", 1);  // too late: the function keeps what it read
  const std::vector<float> samples(160, 0.0F);

  EXPECT_EQ(transcribe(samples, std::nullopt).text, "said");
  EXPECT_EQ(engine->last(), "pl");
  EXPECT_EQ(transcribe(samples, "fr").text, "said");
  EXPECT_EQ(engine->last(), "fr");
  ::dictation::set_language(root(), "de");
  transcribe(samples, "fr");
  EXPECT_EQ(engine->last(), "de");
  ::dictation::set_language(root(), "auto");
  unsetenv("DICTATION_LANGUAGE");
  const auto auto_detect = make_transcribe_fn(app_);
  auto_detect(samples, std::nullopt);
  EXPECT_EQ(engine->last(), std::nullopt);
}

TEST_F(SttService, ALoadErrorIsReturnedUnchangedAndStartsTheFetch) {
  const auto result = transcribe_for_server(app_, std::nullopt, std::vector<float>(16000, 0.0F), std::nullopt);
  EXPECT_EQ(result.error,
            "model: The Base (multilingual) speech model is not downloaded yet — Settings → Dictation → Download.");
  EXPECT_TRUE(fetch_started());
}

TEST_F(SttService, AfterTheExitBeganUploadsAreRefusedAndTheFetchStillStarts) {
  {
    std::lock_guard lock(state_.loaded_mutex);
    state_.stopping = true;
  }
  const auto result = transcribe_for_server(app_, std::nullopt, std::vector<float>(16000, 0.0F), std::nullopt);
  EXPECT_EQ(result.error, "disabled: on-device dictation is shutting down");
  EXPECT_TRUE(fetch_started());
}

TEST_F(SttService, TranscribesWithTheRealEngineOnTheInstalledModel) {
  std::filesystem::create_directories(models());
  ::dictation::tools::TinyModelOptions options;
  options.exact_size = ::dictation::MODELS[0].size;
  ASSERT_EQ(::dictation::tools::write_tiny_model(models() / "ggml-base.bin", options), std::nullopt);
  const auto result = make_transcribe_fn(app_)(std::vector<float>(24000, 0.05F), "en");
  EXPECT_EQ(result.error, std::nullopt) << result.error.value_or("");
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(server_->requests(), 0U);
}

// An ephemeral port that was free a moment ago.
std::uint16_t free_port() {
  ::dictation::testing::FileServer probe("");
  return probe.port();
}

TEST_F(SttService, StartsTheServerAndTheBackgroundFetchUnlessOnDeviceIsOff) {
  for (const char* on_device : std::initializer_list<const char*>{"Off", "0", "FALSE", "no", nullptr}) {
    SCOPED_TRACE(on_device ? on_device : "unset");
    const std::size_t before = server_->requests();
    if (on_device) setenv("DICTATION_ON_DEVICE", on_device, 1);
    else unsetenv("DICTATION_ON_DEVICE");
    prepare::ShellContext context;
    context.stt_port = free_port();
    start_local_stt(app_, context);

    std::string health;
    for (int i = 0; i < 100 && health.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      health = ::dictation::testing::capture(
          fmt::format("curl -s --noproxy '*' http://127.0.0.1:{}/health", *context.stt_port));
    }
    EXPECT_EQ(health, R"({"status":"ok"})");
    const std::string off = on_device ? on_device : "";
    const bool fetches = off != "Off" && off != "0" && off != "FALSE";
    // A fetch, when one starts, asks the peer (which answers with a file that is no model).
    for (int i = 0; i < 100 && fetches && server_->requests() == before; ++i) std::this_thread::sleep_for(20ms);
    if (!fetches) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server_->requests() > before, fetches);
    while (state_.downloading.load()) std::this_thread::sleep_for(10ms);
  }

  prepare::ShellContext no_port;
  const std::size_t before = server_->requests();
  start_local_stt(app_, no_port);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->requests(), before);
}

}  // namespace
}  // namespace bm::dictation
