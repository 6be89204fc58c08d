// The local speech-to-text service as the application starts it: the transcription function
// with its language choice and its background fetch, and the server on a real port.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "dictation/engine_slot.hpp"
#include "speech/models.hpp"
#include "dictation/stt_service.hpp"
#include "dictation/tests/fixture.hpp"
#include "speech/tools/tiny_model.hpp"
#include "testing/eventually.hpp"
#include "testing/file_server.hpp"
#include "testing/peer.hpp"

namespace bm::dictation {
namespace {

using namespace std::chrono_literals;
using bm::test::eventually;

// Remembers the language of every call.
class RecordingEngine final : public speech::Transcriber {
 public:
  base::Result<std::string> transcribe(std::span<const float>, const std::optional<std::string>& language) const override {
    std::lock_guard lock(mutex_);
    languages_.push_back(language);
    return std::string("said");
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
    server_ = std::make_unique<test::FileServer>("not a model");
    setenv("DICTATION_MODEL_BASE_URL", server_->base().c_str(), 1);
  }
  void install_base_placeholder() {
    std::filesystem::create_directories(models());
    speech::testing::write_file(models() / "ggml-base.bin", std::string(speech::MODELS[0].size, 'x'));
  }
  // The server saw a request, and it was for the base model.
  ::testing::AssertionResult fetch_started() const {
    auto asked = eventually([this] { return server_->requests() > 0; }, 5s, "a request of the fetch");
    if (asked && server_->paths().front() != "/ggml-base.bin")
      return ::testing::AssertionFailure() << "the fetch asked for " << server_->paths().front();
    return asked;
  }
  std::unique_ptr<test::FileServer> server_;
};

TEST_F(SttService, PicksTheDeviceLanguageThenTheRequestsThenTheSettingReadAtStart) {
  install_base_placeholder();
  auto engine = std::make_shared<RecordingEngine>();
  DictationState state([engine](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(engine); });
  app_.state = &state;
  setenv("DICTATION_LANGUAGE", "PL", 1);
  const auto transcribe = make_transcribe_fn(app_);
  setenv("DICTATION_LANGUAGE", "it", 1);  // too late: the function keeps what it read
  const std::vector<float> samples(160, 0.0F);

  EXPECT_EQ(transcribe(samples, std::nullopt).value(), "said");
  EXPECT_EQ(engine->last(), "pl");
  EXPECT_EQ(transcribe(samples, "fr").value(), "said");
  EXPECT_EQ(engine->last(), "fr");
  speech::set_language(root(), "de");
  transcribe(samples, "fr");
  EXPECT_EQ(engine->last(), "de");
  speech::set_language(root(), "auto");
  unsetenv("DICTATION_LANGUAGE");
  const auto auto_detect = make_transcribe_fn(app_);
  auto_detect(samples, std::nullopt);
  EXPECT_EQ(engine->last(), std::nullopt);
}

TEST_F(SttService, ALoadErrorIsReturnedUnchangedAndStartsTheFetch) {
  const auto result = transcribe_for_server(app_, std::nullopt, std::vector<float>(16000, 0.0F), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "model: The Base (multilingual) speech model is not downloaded yet — Settings → Dictation → Download.");
  EXPECT_TRUE(fetch_started());
}

TEST_F(SttService, AfterTheExitBeganUploadsAreRefusedAndTheFetchStillStarts) {
  {
    std::lock_guard lock(state_.loaded_mutex);
    state_.stopping = true;
  }
  const auto result = transcribe_for_server(app_, std::nullopt, std::vector<float>(16000, 0.0F), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disabled: on-device dictation is shutting down");
  EXPECT_TRUE(fetch_started());
}

TEST_F(SttService, TranscribesWithTheRealEngineOnTheInstalledModel) {
  std::filesystem::create_directories(models());
  speech::tools::TinyModelOptions options;
  options.exact_size = speech::MODELS[0].size;
  const base::Status written = speech::tools::write_tiny_model(models() / "ggml-base.bin", options);
  ASSERT_TRUE(written) << written.error();
  const auto result = make_transcribe_fn(app_)(std::vector<float>(24000, 0.05F), "en");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "hello");
  EXPECT_EQ(server_->requests(), 0U);
}

TEST_F(SttService, StartsTheServerAndTheBackgroundFetchUnlessOnDeviceIsOff) {
  for (const char* on_device : std::initializer_list<const char*>{"Off", "0", "FALSE", "no", nullptr}) {
    SCOPED_TRACE(on_device ? on_device : "unset");
    const std::size_t before = server_->requests();
    if (on_device) setenv("DICTATION_ON_DEVICE", on_device, 1);
    else unsetenv("DICTATION_ON_DEVICE");
    prepare::ShellContext context;
    context.stt_port = test::refused_port();
    start_local_stt(app_, context);

    std::string health;
    EXPECT_TRUE(eventually(
        [&] {
          health = speech::testing::capture(
              fmt::format("curl -s --noproxy '*' http://127.0.0.1:{}/health", *context.stt_port));
          return !health.empty();
        },
        10s, "an answer on /health"));
    EXPECT_EQ(health, R"({"status":"ok"})");
    const std::string off = on_device ? on_device : "";
    const bool fetches = off != "Off" && off != "0" && off != "FALSE";
    // A fetch, when one starts, asks the peer (which answers with a file that is no model).
    if (fetches)
      EXPECT_TRUE(eventually([&] { return server_->requests() > before; }, 5s, "a request of the fetch"));
    else
      std::this_thread::sleep_for(300ms);  // time for a request that must not come
    EXPECT_EQ(server_->requests() > before, fetches);
    ASSERT_TRUE(eventually([&] { return !state_.downloading.load(); }, 30s, "the end of the fetch"));
  }

  prepare::ShellContext no_port;
  const std::size_t before = server_->requests();
  start_local_stt(app_, no_port);
  std::this_thread::sleep_for(200ms);  // time for a request that must not come
  EXPECT_EQ(server_->requests(), before);
}

// An engine whose transcriptions stay inside it until the test lets them go.
class HeldEngine final : public speech::Transcriber {
 public:
  base::Result<std::string> transcribe(std::span<const float>, const std::optional<std::string>&) const override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.wait(lock, [this] { return !held_; });
    ++finished_;
    return std::string("said");
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = true;
  mutable int started_ = 0;
  mutable int finished_ = 0;
};

// Jobs that each wait until all of them run at once: they finish only when the pool can give
// every one of them a thread at the same time (or, failing that, after a long guard).
bool all_run_at_once(asio::thread_pool& pool, int jobs) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    int here = 0;
    int met = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<std::future<void>> done;
  for (int i = 0; i < jobs; ++i) {
    auto job = std::make_shared<std::promise<void>>();
    done.push_back(job->get_future());
    asio::post(pool, [meeting, job, jobs] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->here;
      meeting->all_here.notify_all();
      if (meeting->all_here.wait_for(lock, 30s, [&] { return meeting->here == jobs; })) ++meeting->met;
      job->set_value();
    });
  }
  const auto guard = std::chrono::steady_clock::now() + 60s;
  for (auto& d : done)
    if (d.wait_until(guard) != std::future_status::ready) return false;  // no thread for them
  std::lock_guard lock(meeting->mutex);
  return meeting->met == jobs;
}

// A burst of long transcriptions, more than the blocking pool and the speech pool have threads,
// leaves every blocking thread to the rest of the application: all of them at once run other
// work, and /health answers, while every transcription is still unfinished.
TEST_F(SttService, LongTranscriptionsLeaveTheBlockingPoolToEverythingElse) {
  install_base_placeholder();
  auto engine = std::make_shared<HeldEngine>();
  DictationState state([engine](const std::filesystem::path&) { return std::shared_ptr<const speech::Transcriber>(engine); });
  app_.state = &state;
  const auto wav = home_ / "tone.wav";
  ASSERT_TRUE(speech::testing::run("sox -n -r 16000 -c 1 -b 16 " + speech::testing::quote(wav.string()) +
                                        " synth 1 sine 300 2>/dev/null"));
  prepare::ShellContext context;
  context.stt_port = test::refused_port();
  setenv("DICTATION_ON_DEVICE", "0", 1);
  start_local_stt(app_, context);
  const std::string health = fmt::format("curl -s --noproxy '*' http://127.0.0.1:{}/health", *context.stt_port);
  std::string answer;
  ASSERT_TRUE(eventually(
      [&] {
        answer = speech::testing::capture(health);
        return !answer.empty();
      },
      10s, "an answer on /health"));
  ASSERT_EQ(answer, R"({"status":"ok"})");

  constexpr int kUploads = 12;  // the fixture's pools have 4 threads each
  std::vector<std::future<std::string>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::async(std::launch::async, [&] {
      return speech::testing::capture(fmt::format(
          "curl -s --noproxy '*' -F {} http://127.0.0.1:{}/v1/audio/transcriptions",
          speech::testing::quote("file=@" + wav.string()), *context.stt_port));
    }));
  }
  const int decoding = static_cast<int>(decodes_at_once());
  ASSERT_TRUE(eventually([&] { return engine->started() >= decoding; }, 30s, "the decodes at once"));

  EXPECT_TRUE(all_run_at_once(runtime_.blocking(), 4)) << "a blocking thread was taken by speech work";
  EXPECT_EQ(speech::testing::capture(health), R"({"status":"ok"})");
  EXPECT_EQ(engine->started(), decoding) << "the other uploads wait outside the engine";
  EXPECT_EQ(engine->finished(), 0);

  engine->release();
  for (auto& upload : uploads) EXPECT_EQ(upload.get(), R"({"text":"said"})");
  EXPECT_EQ(engine->finished(), kUploads);
}

}  // namespace
}  // namespace bm::dictation
