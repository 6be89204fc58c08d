// Model downloads as the application runs them, against a Range-capable peer on 127.0.0.1.
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/download.hpp"
#include "dictation/tests/fixture.hpp"
#include "platform/log.hpp"
#include "testing/eventually.hpp"
#include "testing/file_server.hpp"

namespace bm::dictation {
namespace {

using namespace std::chrono_literals;
using bm::test::eventually;

// Serves 300000 made-up bytes from a local server and describes them in a model row of the test's
// own, so no real model has to be fetched.
class Download : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    // A fixed seed gives the same bytes on every run.
    std::mt19937 gen(3);
    content_.resize(300000);
    for (char& c : content_) c = static_cast<char>(gen() & 0xff);
    speech::testing::write_file(home_ / "source.bin", content_);
    // sha256sum prints 64 hex digits and then the file's name; only the digits are kept.
    sha_ = speech::testing::capture("sha256sum " + speech::testing::quote((home_ / "source.bin").string()))
               .substr(0, 64);
    // The size and the checksum come from the served bytes themselves, so a complete download
    // matches its row. This has to follow the computation of sha_.
    row_ = speech::ModelInfo{"test", "Test model", "test.bin", sha_, content_.size()};
    server_ = std::make_unique<test::FileServer>(content_);
    // Blanks around it and trailing slashes are not part of the address.
    setenv("DICTATION_MODEL_BASE_URL", fmt::format("  {}// ", server_->base()).c_str(), 1);
  }

  std::string content_;
  std::string sha_;
  speech::ModelInfo row_;
  std::unique_ptr<test::FileServer> server_;
};

TEST_F(Download, FetchesWithProgressEventsAndLogLines) {
  log::Capture capture;
  const base::Status downloaded = run(download_model(app_, row_));
  EXPECT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(speech::testing::read_file(models() / "test.bin"), content_);
  // One request, with a single slash before the file name although the configured address ended in
  // two.
  EXPECT_EQ(server_->paths(), std::vector<std::string>{"/test.bin"});
  EXPECT_FALSE(state_.downloading.load());
  EXPECT_TRUE(capture.contains(fmt::format("[Dictation] Downloading the test speech model from {}", server_->base())));
  EXPECT_TRUE(capture.contains("[Dictation] The test speech model is ready"));

  // The local variable hides the method of the same name, hence the this->.
  const auto events = this->events();
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "dictation://model-progress");
  // Only the first and the last report are fixed; how many come between depends on how fast the
  // transfer runs.
  EXPECT_EQ(events.front().second, R"({"downloaded":0,"model":"test","total":300000})");
  EXPECT_EQ(events.back().second, R"({"downloaded":300000,"model":"test","total":300000})");
}

TEST_F(Download, AnInstalledModelReturnsAtOnceWithoutTouchingTheFlag) {
  std::filesystem::create_directories(models());
  speech::testing::write_file(models() / "test.bin", content_);
  // If the flag were looked at before the file, this call would wait for a download that never
  // ends.
  state_.downloading = true;  // another download "runs": an installed model does not wait for it
  log::Capture capture;
  const base::Status downloaded = run(download_model(app_, row_));
  EXPECT_TRUE(downloaded) << downloaded.error();
  // The call did not set the flag, so it must not clear it either: that would let another download
  // start beside the running one.
  EXPECT_TRUE(state_.downloading.load());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(server_->requests(), 0U);
}

TEST_F(Download, ASecondDownloadWaitsForTheFirstAndFindsTheModelInstalled) {
  // The server pauses for 700 ms after 1000 bytes, longer than the 300 ms the client is given
  // below, so the first try is abandoned and a second request continues it.
  server_->script({test::Behaviour::stall_after(1000, 700ms)});
  app_.timing.stall_limit = 300ms;
  auto first = asio::co_spawn(runtime_.io(), download_model(app_, row_), asio::use_future);
  // The second call starts only once the first has reached the server, so it is certain to find a
  // download under way.
  ASSERT_TRUE(eventually([&] { return server_->requests() > 0; }, 10s, "the first download's request"));
  auto second = asio::co_spawn(runtime_.io(), download_model(app_, row_), asio::use_future);
  // get() blocks the test's thread while the runtime runs both downloads.
  const base::Status first_done = first.get();
  const base::Status second_done = second.get();
  EXPECT_TRUE(first_done) << first_done.error();
  EXPECT_TRUE(second_done) << second_done.error();
  // A second call that fetched the model again would bring the count to at least 3.
  EXPECT_EQ(server_->requests(), 2U);  // the stalled try and its resumption; nothing for the second call
  EXPECT_FALSE(state_.downloading.load());
}

TEST_F(Download, AFailureIsWrappedForTheUserAndLogged) {
  server_->script({test::Behaviour::answer(404)});
  log::Capture capture;
  const base::Status downloaded = run(download_model(app_, row_));
  // The same reason appears twice: the caller gets it behind the "model: " code and a sentence
  // with the row's label, the log gets it alone.
  const std::string why = fmt::format("{}/test.bin answered 404 Not Found", server_->base());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "model: The Test model speech model could not be downloaded: " + why);
  EXPECT_TRUE(capture.contains("[Dictation] Model download failed: " + why));
  EXPECT_FALSE(state_.downloading.load());
}

TEST_F(Download, EnsureModelFetchesTheSelectedRow) {
  // Nothing selected: the base row is fetched, under its own file name.
  server_->script({test::Behaviour::answer(404)});
  // The refusal is all this test needs: the label in the error and the requested path already show
  // which row was chosen, without fetching a model.
  const base::Status ensured = run(ensure_model(app_));
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("model: The Base (multilingual) speech model could not be downloaded: "))
      << ensured.error();
  EXPECT_EQ(server_->paths(), std::vector<std::string>{"/ggml-base.bin"});
}

TEST_F(Download, TheCommandTakesAnyRowAndShowsErrorsWithoutTheirCode) {
  server_->script({test::Behaviour::answer(404)});
  // An unknown id is refused before any request, so the scripted 404 is still there for the next
  // call.
  EXPECT_EQ(run(download_model_command(app_, "medium")).error(), "unknown model medium");
  EXPECT_EQ(server_->requests(), 0U);
  // The same failure as from download_model, but without the leading "model: ".
  EXPECT_EQ(run(download_model_command(app_, "small")).error(),
            fmt::format("The Small (multilingual, more accurate) speech model could not be downloaded: "
                        "{}/ggml-small.bin answered 404 Not Found",
                        server_->base()));
  EXPECT_FALSE(std::filesystem::exists(models() / "selected"));  // the selection is not changed
}

TEST(ModelProgress, ThrottlesTo250MillisecondsButAlwaysReportsTheEnd) {
  std::vector<std::string> payloads;
  // Times are passed in, so the test steps through them without sleeping.
  const auto t0 = ModelProgress::Clock::now();
  ModelProgress progress([&payloads](std::string_view, std::string json) { payloads.push_back(std::move(json)); },
                         "base", t0);
  progress.emit_model_progress(0, 10, t0);                   // the first report goes out at once
  progress.emit_model_progress(1, 10, t0 + 249ms);           // dropped
  progress.emit_model_progress(2, 10, t0 + 250ms);           // 250 ms after the last one
  progress.emit_model_progress(3, 10, t0 + 260ms);           // dropped
  // Only 20 ms after the last report that went out, yet sent because all 10 of 10 bytes are there.
  // Without this exception the display could stay at 2 of 10.
  progress.emit_model_progress(10, 10, t0 + 270ms);          // the end, always
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"downloaded":0,"model":"base","total":10})",
                                                R"({"downloaded":2,"model":"base","total":10})",
                                                R"({"downloaded":10,"model":"base","total":10})"}));
}

TEST(ModelBaseUrl, TrimsAndDropsTrailingSlashesElseTheDefault) {
  // No context is given here, so the address comes from the variable or from the default.
  const ContextFn none;
  setenv("DICTATION_MODEL_BASE_URL", " https://models.example/x// ", 1);
  EXPECT_EQ(model_base_url(none), "https://models.example/x");
  // A value of blanks alone counts as not set.
  setenv("DICTATION_MODEL_BASE_URL", "   ", 1);
  EXPECT_EQ(model_base_url(none), kDefaultModelBaseUrl);
  unsetenv("DICTATION_MODEL_BASE_URL");
  // Spelled out rather than compared with the constant, so a change of the default address shows
  // here.
  EXPECT_EQ(model_base_url(none), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main");
}

}  // namespace
}  // namespace bm::dictation
