// Whole dictation sessions: a microphone made of a named pipe fed at real-time pace behind an
// ALSA "default", the generated tiny whisper model installed as the base model (it answers
// "hello" to every segment), the events the web view would get, and the session limits scaled.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/commands.hpp"
#include "dictation/engine_slot.hpp"
#include "speech/models.hpp"
#include "dictation/session.hpp"
#include "dictation/tests/alsa_device.hpp"
#include "dictation/tests/fixture.hpp"
#include "speech/tools/tiny_model.hpp"
#include "platform/log.hpp"
#include "platform/tests/thread_names.hpp"
#include "testing/eventually.hpp"

namespace bm::dictation {
namespace {

using namespace std::chrono_literals;
using bm::test::eventually;
using Events = std::vector<std::pair<std::string, std::string>>;

// The tests run sessions from the microphone to the events: a paced pipe or a test device feeds
// ALSA, capture hands chunks to a decoder thread, and the engine's text comes back as events in
// the fixture's list. Most go through dictation_start; some call start_session with an engine of
// their own, and two run the decoder alone on a hand-fed channel. Session end is asynchronous, so
// tests wait for the ended event before they judge the list. A microphone has to be configured
// before the start, and the session has to be over before it is taken away.
const std::string kReady = "dictation://ready";
const std::string kFinal = "dictation://final";
const std::string kPartial = "dictation://partial";
const std::string kEnded = "dictation://ended";
const std::string kError = "dictation://error";

std::size_t count(const Events& events, const std::string& name) {
  std::size_t n = 0;
  for (const auto& [event, payload] : events) n += event == name ? 1 : 0;
  return n;
}

class Session : public testing::DictationFixture {
 protected:
  static void SetUpTestSuite() {
    models_dir_ = new speech::testing::TempDir();
    speech::tools::TinyModelOptions options;
    options.exact_size = speech::MODELS[0].size;
    const base::Status written = speech::tools::write_tiny_model(*models_dir_ / "ggml-base.bin", options);
    ASSERT_TRUE(written) << written.error();
  }
  static void TearDownTestSuite() { delete models_dir_; }

  void SetUp() override {
    DictationFixture::SetUp();
    chmod(home_.path().c_str(), 0755);
  }
  // Runs after a failed ASSERT as well, so a test that returns early still has its decode thread
  // joined. With no session in the slot, end_session does nothing.
  void TearDown() override {
    // The session must be over before its microphone goes away.
    end_session();
    source_.reset();
    unsetenv("ALSA_CONFIG_PATH");
  }

  // The base model "installed": the padded tiny model, of exactly the table's size.
  void install_model() {
    std::filesystem::create_directories(models());
    // Creating a link that already exists throws, so a test may call this only once.
    std::filesystem::create_symlink(*models_dir_ / "ggml-base.bin", models() / "ggml-base.bin");
  }

  // Call this before the start, which opens the ALSA default described by the configuration
  // written here. The script is 16 kHz mono samples; tests that need no speech pass an empty one.
  void microphone(std::vector<float> script) {
    source_ = std::make_unique<testing::PacedSource>(home_ / "mic.fifo", std::move(script));
    testing::write_alsa_config(home_.path(), home_ / "mic.fifo", "S16_LE", 16000, 1);
  }

  base::Status start(SessionLimits limits = {}, std::optional<std::string> lang = std::nullopt) {
    return run(dictation_start(app_, std::move(lang), limits));
  }

  // Whether an event named `name` has come.
  std::function<bool()> came(const std::string& name) {
    return [this, name] { return count(events(), name) >= 1; };
  }

  // What the exit sequence does: the session out of its slot, its flag set, its thread joined.
  void end_session() {
    // The lock is held across the join, so the decode thread has to be able to finish without
    // session_mutex.
    std::lock_guard lock(state_.session_mutex);
    if (!state_.session) return;
    // Set before the join, which would otherwise last until the session ended for some other
    // reason.
    state_.session->stop_flag->store(true);
    if (state_.session->decode_thread && state_.session->decode_thread->joinable()) state_.session->decode_thread->join();
    state_.session.reset();
  }

  // Ready first, ended last, once each; the ended event's reason.
  std::string ended_reason(const Events& events) {
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value; hence
    // also the explicit check for an empty list before front() and back().
    EXPECT_EQ(count(events, kReady), 1U);
    EXPECT_EQ(count(events, kEnded), 1U);
    if (events.empty()) return "";
    EXPECT_EQ(events.front().first, kReady);
    EXPECT_EQ(events.front().second, "{}");
    EXPECT_EQ(events.back().first, kEnded);
    // A missing reason gives an empty string, which then fails the caller's comparison.
    return nlohmann::json::parse(events.back().second).value("reason", "");
  }

  static speech::testing::TempDir* models_dir_;
  std::unique_ptr<testing::PacedSource> source_;
};
speech::testing::TempDir* Session::models_dir_ = nullptr;

// At 16 kHz, 0.5 s is 8000 samples.
std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0F);
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Session, SpeechGivesReadyThenFinalsThenOneEndedOnStop) {
  install_model();
  const auto words = testing::speech(home_, "Hello there. This is a dictation test.");
  ASSERT_FALSE(words.empty());
  microphone(joined(joined(silence(0.5), words), silence(1.0)));
  const base::Status started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(nlohmann::json::parse(dictation_status(app_))["state"] == "listening");
  ASSERT_TRUE(eventually(came(kFinal), 60s, kFinal));

  // A second start while the session is live is refused and leaves the session alone.
  EXPECT_EQ(start().error(), "mic-in-use: dictation is already running");

  dictation_stop(state_);
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "stopped");
  for (const auto& [name, payload] : events) {
    if (name == kFinal || name == kPartial) {
      EXPECT_EQ(payload, R"({"text":"hello"})");
    }
    EXPECT_NE(name, kError) << payload;
  }
  EXPECT_TRUE(nlohmann::json::parse(dictation_status(app_))["state"] == "idle");
}

TEST_F(Session, SilenceEndsWithIdleAndNoText) {
  install_model();
  microphone({});
  SessionLimits limits;
  limits.idle = 1500ms;
  const base::Status started = start(limits);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "idle");
  EXPECT_EQ(count(events, kFinal) + count(events, kPartial), 0U);
}

TEST_F(Session, AStopMidSentenceFlushesTheOpenSegmentAsAFinal) {
  install_model();
  microphone(joined(silence(0.3), testing::tone(20.0)));
  SessionLimits limits;
  limits.partial_interval = 100s;  // no partials: the only text is the flushed segment's
  const base::Status started = start(limits);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return source_->written_seconds() >= 1.5; }, 20s, "1.5 s of the tone written"));
  EXPECT_EQ(count(events(), kFinal), 0U) << "the tone goes on: no segment has ended";
  dictation_stop(state_);
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "stopped");
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[events.size() - 2], (std::pair<std::string, std::string>{kFinal, R"({"text":"hello"})"}));
}

TEST_F(Session, TheWholeSessionLimitEndsItAfterTheLastSegment) {
  install_model();
  microphone(joined(silence(0.3), testing::tone(20.0)));
  SessionLimits limits;
  limits.max_duration = 2000ms;
  const base::Status started = start(limits);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "max-duration");
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[events.size() - 2].first, kFinal);
}

TEST_F(Session, AStopWhileTheModelIsFetchedEndsTheStartWithoutASession) {
  microphone({});
  state_.downloading = true;  // another download of this process is fetching the model
  // Once the start holds its claim and has asked for its language setting, it goes straight on
  // to the model and waits for that download.
  auto asked = std::make_shared<std::atomic<int>>(0);
  app_.context = [this, asked] {
    ++*asked;
    return context_;
  };
  auto starting = asio::co_spawn(runtime_.io(), dictation_start(app_, std::nullopt, {}), asio::use_future);
  ASSERT_TRUE(eventually([&] { return state_.starting.load() && asked->load() > 0; }, 30s,
                         "the start on its way to the model's download"));
  // A second start while the first is still starting (nothing in the slot yet) is refused.
  EXPECT_EQ(start().error(), "mic-in-use: dictation is already running");
  dictation_stop(state_);
  install_model();
  state_.downloading = false;
  const base::Status started = starting.get();
  EXPECT_TRUE(started) << started.error();
  EXPECT_EQ(events(), (Events{{kEnded, R"({"reason":"stopped"})"}}));
  EXPECT_FALSE(state_.session.has_value());
  EXPECT_FALSE(state_.starting.load());
}

TEST_F(Session, AFailedStartReleasesTheDeviceAndStoresNothing) {
  install_model();
  speech::testing::write_file(home_ / "in.raw", std::string(3200, '\x80'));
  testing::write_alsa_config(home_.path(), home_ / "in.raw", "U8", 16000, 1);
  EXPECT_EQ(start().error(), "mic-failed: unsupported sample format U8");
  EXPECT_FALSE(state_.session.has_value());
  EXPECT_TRUE(events().empty());
  // The refusal held nothing back: the next start is not "in use".
  EXPECT_EQ(start().error(), "mic-failed: unsupported sample format U8");
}

TEST_F(Session, WithoutAnInstalledModelTheStartFailsWithTheDownloadsError) {
  setenv("DICTATION_MODEL_BASE_URL", "http://127.0.0.1:9/models", 1);
  app_.timing.retry_unit = 1ms;
  const base::Status started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("model: The Base (multilingual) speech model could not be downloaded: "))
      << started.error();
  EXPECT_FALSE(state_.session.has_value());
}

TEST_F(Session, AStopThatComesWhileTheMicrophoneOpensEndsTheNewSessionAtOnce) {
  install_model();
  microphone({});
  auto loaded = load_engine(state_);
  ASSERT_TRUE(loaded && *loaded);
  const std::uint64_t seen = state_.stop_generation.load();
  state_.stop_generation.fetch_add(1);  // the stop came after the generation checks of the start
  const base::Status started = start_session(app_, state_, *loaded, std::nullopt, seen);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually(came(kEnded), 30s, kEnded));
  EXPECT_EQ(ended_reason(events()), "stopped");
}

TEST_F(Session, AMicrophoneThatDisappearsGivesOneWarningAndTheSessionEndsByItsLimits) {
  install_model();
  struct Case {
    std::string how;  // the test device's options
    std::string warning;
  };
  const std::string read_failed = "[Dictation] capture error: reading from the audio device \"default\" failed: No such device";
  for (const Case& c : std::vector<Case>{
           {"vanish_after 500", read_failed},
           {"hangup_after 500 hangup_as \"hangup\"", read_failed},
           {"hangup_after 500 hangup_as \"poll-error\"",
            "[Dictation] capture error: waiting for the audio device \"default\" failed: No such device"},
       }) {
    SCOPED_TRACE(c.how);
    const auto config = home_ / "vanishing.conf";
    speech::testing::write_file(
        config, fmt::format("pcm_type.bmexclusive {{ lib \"{}\" }}\npcm.default {{ type bmexclusive lock \"{}\" "
                            "{} }}\n",
                            BM_EXCLUSIVE_MIC, (home_ / "mic.lock").string(), c.how));
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    log::Capture log;
    SessionLimits limits;
    limits.idle = 2000ms;
    const base::Status started = start(limits);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
    EXPECT_EQ(ended_reason(events()), "idle");
    std::vector<std::string> warnings;
    for (const auto& record : log.records())
      if (record.level == log::Level::warn) warnings.push_back(record.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{c.warning}));
    end_session();
    std::lock_guard lock(mutex_);
    events_.clear();
  }
}

// The engine, slowed or failing where a test says so.
class TestEngine final : public speech::Transcriber {
 public:
  explicit TestEngine(std::shared_ptr<const speech::Transcriber> real) : real_(std::move(real)) {}
  base::Result<std::string> transcribe(std::span<const float> samples,
                                       const std::optional<std::string>& language) const override {
    calls_++;
    if (fail_first_ && calls_ == 1) return base::Failure{"Failed to run the decoder."};
    std::this_thread::sleep_for(extra_);
    EXPECT_TRUE(eventually([this] { return !held_.load(); }, 60s, "the test letting the held engine go"));
    samples_ += samples.size();
    return real_->transcribe(samples, language);
  }
  bool fail_first_ = false;
  std::chrono::milliseconds extra_{0};
  mutable std::atomic<bool> held_{false};
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<std::size_t> samples_{0};

 private:
  std::shared_ptr<const speech::Transcriber> real_;
};

TEST_F(Session, AFailedTranscriptionIsANonFatalErrorAndTheSessionGoesOn) {
  install_model();
  auto engine = std::make_shared<TestEngine>(load_engine(state_).value());
  engine->fail_first_ = true;
  auto [sender, receiver] = make_audio_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread decoder(run_decoder, app_, std::move(receiver), std::nullopt, engine, std::nullopt, stop,
                      std::make_shared<std::atomic<bool>>(false), SessionLimits{});
  // Two utterances with silence after each; then the capture side goes away.
  for (const auto& piece : {testing::tone(1.0), silence(1.0), testing::tone(1.0), silence(1.0)})
    for (std::size_t at = 0; at < piece.size(); at += 320)
      sender.send(std::vector<float>(piece.begin() + at, piece.begin() + std::min(piece.size(), at + 320)));
  { auto gone = std::move(sender); }
  decoder.join();
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "error");
  EXPECT_EQ(count(events, kError), 1U);
  for (const auto& [name, payload] : events) {
    if (name == kError) {
      EXPECT_EQ(payload, R"({"code":"transcribe","fatal":false,"message":"Failed to run the decoder."})");
    }
  }
  EXPECT_GE(count(events, kFinal), 1U) << "the session went on after the failure";
}

TEST_F(Session, APartialSlowerThanRealTimeTurnsPartialsOffForTheSession) {
  install_model();
  auto engine = std::make_shared<TestEngine>(load_engine(state_).value());
  engine->extra_ = 1000ms;  // more than 0.8 s for at most a second of audio, on any machine
  auto [sender, receiver] = make_audio_channel();
  SessionLimits limits;
  limits.partial_interval = 0ms;  // a partial after every chunk in speech, while they are on
  log::Capture log;
  std::thread decoder(run_decoder, app_, std::move(receiver), std::nullopt, engine, std::nullopt,
                      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false), limits);
  const auto speech = joined(testing::tone(0.9), silence(1.0));
  for (std::size_t at = 0; at < speech.size(); at += 320)
    sender.send(std::vector<float>(speech.begin() + at, speech.begin() + std::min(speech.size(), at + 320)));
  { auto gone = std::move(sender); }
  decoder.join();
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "error");
  EXPECT_EQ(count(events, kPartial), 1U) << "one partial, then no more";
  EXPECT_EQ(count(events, kFinal), 1U);
  std::size_t lines = 0;
  for (const auto& record : log.records())
    lines += record.message == "[Dictation] Decoding is slower than real time here; partials off for this session";
  EXPECT_EQ(lines, 1U);
}

TEST_F(Session, AHeldUpDecoderDoesNotStallCaptureAndEveryChunkIsTranscribed) {
  install_model();
  const auto real = load_engine(state_).value();
  auto engine = std::make_shared<TestEngine>(real);
  engine->held_ = true;
  // Speech for 4 s: a decoder that never keeps up would fill the pipe after 2 s of backlog and
  // stall the writer, if capture waited for it.
  microphone(joined(joined(silence(0.3), testing::tone(4.0)), silence(1.5)));
  SessionLimits limits;
  limits.partial_interval = 500ms;
  const base::Status started = start_session(app_, state_, engine, std::nullopt, state_.stop_generation.load(), limits);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return source_->written_seconds() >= 5.5; }, 30s, "5.5 s of the microphone read"))
      << "capture kept reading while the decoder was held";
  EXPECT_EQ(count(events(), kFinal), 0U);
  dictation_stop(state_);
  engine->held_ = false;
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
  const Events events = this->events();
  EXPECT_EQ(ended_reason(events), "stopped");
  EXPECT_GE(count(events, kFinal), 1U);
  // The one utterance reached the engine whole, however late: its 4 s at least.
  EXPECT_GE(engine->samples_.load(), 4U * 16000U);
}

TEST_F(Session, ItsThreadsAreNamedByTheirJobs) {
  install_model();
  microphone(silence(30.0));
  const auto before = bm::testing::thread_names();
  const base::Status started_session = start();
  ASSERT_TRUE(started_session) << started_session.error();
  // The session's capture and decode threads and the audio layer's reader; whatever they start
  // (the engine's workers) inherits their names.
  const auto started = bm::testing::started_since(before);
  for (const char* job : {"bm-capture", "bm-decode", "bm-audio"}) EXPECT_EQ(started.count(job), 1U) << job;
  EXPECT_EQ(started.count(bm::testing::process_name()), 0U);
  dictation_stop(state_);
  ASSERT_TRUE(eventually(came(kEnded), 60s, kEnded));
}

}  // namespace
}  // namespace bm::dictation
