#include "speech/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/tests/openai_client.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "speech/wav.hpp"
#include "testing/eventually.hpp"
#include "testing/peer.hpp"

namespace speech {
namespace {

using namespace std::chrono_literals;
using testing::quote;
using testing::run_openai_client;
constexpr std::string_view kTarget = "brindlemoorix_desktop_lib::dictation";

// A transcriber of the test's own: it records every call in the order they start, can be held
// until the test lets it go, and says how many samples it got, so that a client sees what
// reached the engine.
class FakeEngine {
 public:
  TranscribeFn fn() {
    return [this](std::span<const float> samples, const std::optional<std::string>& language) {
      std::unique_lock lock(mutex_);
      languages_.push_back(language.value_or("-"));
      max_running_ = std::max(max_running_, ++running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      --running_;
      ++calls_;
      changed_.notify_all();
      if (error_) return base::Result<std::string>(*error_);
      return base::Result<std::string>(fmt::format("{} samples", samples.size()));
    };
  }
  // What every later call fails with. Set under the lock: the server's threads read it.
  void fail_with(std::string error) {
    const std::lock_guard lock(mutex_);
    error_ = base::Failure{std::move(error)};
  }
  // Calls wait inside the engine until release().
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // `n` calls inside the engine at once.
  ::testing::AssertionResult wait_running(int n) const {
    return bm::test::eventually([&] { return running() == n; }, 10s, fmt::format("{} calls inside the engine", n));
  }
  int running() const {
    const std::lock_guard lock(mutex_);
    return running_;
  }
  int calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> languages() const {
    const std::lock_guard lock(mutex_);
    return languages_;
  }
  int max_running() const {
    const std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<base::Failure> error_;
  bool held_ = false;
  int running_ = 0;
  int max_running_ = 0;
  int calls_ = 0;
  std::vector<std::string> languages_;
};

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// curl against the server; `args` are curl's own options and the path.
CurlAnswer curl(std::uint16_t port, const std::string& args) {
  const std::string out = testing::capture(fmt::format(
      "curl -s --noproxy '*' --max-time 20 -w '\\n%{{http_code}}' {} 2>&1", fmt::format(fmt::runtime(args), port)));
  CurlAnswer answer;
  const auto cut = out.rfind('\n');
  answer.body = out.substr(0, cut);
  answer.status = std::atoi(out.substr(cut + 1).c_str());
  return answer;
}

std::string message_of(const std::string& body) {
  return nlohmann::json::parse(body)["error"]["message"].get<std::string>();
}

class SttServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 1.5 sine 440 2>/dev/null",
                                         quote(wav_.string()))));
  }
  ServerLimits quick() {
    ServerLimits limits;
    limits.read_timeout = 400ms;
    limits.probe_timeout = 300ms;
    return limits;
  }

  testing::TempDir dir_;
  std::filesystem::path wav_ = dir_ / "tone.wav";  // 1.5 s: 24000 samples at 16 kHz
  FakeEngine engine_;
  testing::ServerHarness harness_;
};

TEST_F(SttServer, CurlUploadsAreTranscribed) {
  const auto port = harness_.start(engine_.fn());
  const std::string file = quote("file=@" + wav_.string());
  const struct {
    const char* args;
    const char* language;
  } cases[] = {
      {"-F {} -F model=whisper-1 -F language=de http://127.0.0.1:{{}}/v1/audio/transcriptions", "de"},
      {"-F {} http://127.0.0.1:{{}}/audio/transcriptions/", "-"},
      {"-H 'Transfer-Encoding: chunked' -F {} -F language=fr http://127.0.0.1:{{}}/v1/audio/transcriptions", "fr"},
      {"-H 'Expect:' -F {} http://127.0.0.1:{{}}/v1/audio/transcriptions?response_format=json", "-"},
  };
  for (const auto& c : cases) {
    const auto answer = curl(port, fmt::format(fmt::runtime(c.args), file));
    EXPECT_EQ(answer.status, 200) << c.args << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"text":"24000 samples"})") << c.args;
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.emplace_back(c.language);
  EXPECT_EQ(engine_.languages(), expected);
}

TEST_F(SttServer, AnswersEveryOtherRequestWithItsStatus) {
  const auto port = harness_.start(engine_.fn());
  const auto mp3 = dir_ / "tone.mp3";
  ASSERT_TRUE(testing::run(fmt::format("sox {} {} 2>/dev/null", quote(wav_.string()), quote(mp3.string()))));
  const struct {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {"http://127.0.0.1:{}/health", 200, R"({"status":"ok"})"},
      {"http://127.0.0.1:{}/v1/health", 200, R"({"status":"ok"})"},
      {"http://127.0.0.1:{}/v1/models", 200,
       R"({"object":"list","data":[{"id":"whisper-1","object":"model","owned_by":"on-device"}]})"},
      {"-X PUT http://127.0.0.1:{}/v1/audio/transcriptions", 404, R"({"error":{"message":"not found"}})"},
      {"http://127.0.0.1:{}/v1/other", 404, R"({"error":{"message":"not found"}})"},
      {"-F model=whisper-1 http://127.0.0.1:{}/v1/audio/transcriptions", 400,
       R"({"error":{"message":"missing the 'file' part"}})"},
      {"-d x=1 http://127.0.0.1:{}/v1/audio/transcriptions", 400,
       R"({"error":{"message":"expected multipart/form-data"}})"},
      {"-F " + quote("file=@" + mp3.string()) + " http://127.0.0.1:{}/v1/audio/transcriptions", 415,
       R"({"error":{"message":"on-device transcription accepts WAV (PCM16/float32) only: not a RIFF/WAVE file"}})"},
  };
  for (const auto& c : cases) {
    const auto answer = curl(port, c.args);
    EXPECT_EQ(answer.status, c.status) << c.args;
    EXPECT_EQ(answer.body, c.body) << c.args;
  }
  EXPECT_EQ(engine_.calls(), 0);
}

TEST_F(SttServer, EngineErrorsBecome503Or500) {
  const auto port = harness_.start(engine_.fn());
  const std::string args = "-F " + quote("file=@" + wav_.string()) + " http://127.0.0.1:{}/v1/audio/transcriptions";
  for (const auto& [error, status] : {std::pair{"model: the base model is not downloaded yet", 503},
                                      std::pair{"disabled: dictation is stopping", 503},
                                      std::pair{"decoding failed", 500}}) {
    engine_.fail_with(error);
    const auto answer = curl(port, args);
    EXPECT_EQ(answer.status, status) << error;
    EXPECT_EQ(message_of(answer.body), error);
  }
}

TEST_F(SttServer, AFailingTranscriberIsAnsweredWith500) {
  const auto port = harness_.start([](std::span<const float>, const std::optional<std::string>&) -> base::Result<std::string> {
    throw std::runtime_error("the engine fell over");
  });
  const auto answer = curl(port, "-F " + quote("file=@" + wav_.string()) + " http://127.0.0.1:{}/v1/audio/transcriptions");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(message_of(answer.body), "the engine fell over");
}

// Uploads decode a few at a time; the rest wait their turn in the order they came, and a wait
// longer than the read limit is no read: they are still answered.
TEST_F(SttServer, UploadsDecodeAFewAtATimeInArrivalOrder) {
  for (const std::size_t decoders : {1u, 3u}) {
    SCOPED_TRACE(decoders);
    FakeEngine engine;
    engine.hold();
    ServerLimits limits = quick();
    limits.max_decodes = decoders;
    const auto port = harness_.start(engine.fn(), limits);
    std::vector<std::future<CurlAnswer>> answers;
    auto send = [&](std::size_t i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        return curl(port, fmt::format("-F {} -F language=l{} http://127.0.0.1:{{}}/v1/audio/transcriptions",
                                      quote("file=@" + wav_.string()), i));
      }));
    };
    for (std::size_t i = 0; i < decoders; ++i) send(i);
    ASSERT_TRUE(engine.wait_running(static_cast<int>(decoders)));
    const std::size_t total = decoders + 4;
    for (std::size_t i = decoders; i < total; ++i) {
      send(i);
      std::this_thread::sleep_for(150ms);  // one after another
    }
    std::this_thread::sleep_for(2 * limits.read_timeout);
    EXPECT_EQ(engine.languages().size(), decoders) << "the others wait outside the engine";
    engine.release();
    for (auto& a : answers) {
      const auto answer = a.get();
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, R"({"text":"24000 samples"})");
    }
    EXPECT_EQ(engine.calls(), static_cast<int>(total));
    EXPECT_EQ(engine.max_running(), static_cast<int>(decoders));
    if (decoders == 1) {
      EXPECT_EQ(engine.languages(), (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4"}));
    }
  }
}

std::string head_with(std::uint16_t port, const std::string& headers) {
  return fmt::format("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port) + headers + "\r\n";
}

std::string form_with(const std::string& wav) {
  return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav + "\r\n--B--\r\n";
}

TEST_F(SttServer, LimitsOnHeadAndBody) {
  const auto port = harness_.start(engine_.fn());
  // A length one byte past 50 MiB is refused before any of the body is sent.
  const auto too_large = testing::exchange(
      port, head_with(port, "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 52428801\r\n"), 5s);
  EXPECT_TRUE(too_large.closed);
  EXPECT_TRUE(too_large.received.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << too_large.received;
  EXPECT_TRUE(too_large.received.ends_with(R"({"error":{"message":"request too large"}})"));

  // A head that does not end within 65536 bytes.
  const auto endless = testing::exchange(port, "GET /health HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'), 5s);
  EXPECT_TRUE(endless.closed);
  EXPECT_TRUE(endless.received.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << endless.received;
  EXPECT_TRUE(endless.received.ends_with(R"({"error":{"message":"headers too large"}})"));

  // Just inside the head limit is still a request.
  const std::string padding(65536 - 70, 'a');
  const auto big_head = testing::exchange(port, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: ", port) + padding + "\r\n\r\n", 5s);
  EXPECT_TRUE(big_head.received.starts_with("HTTP/1.1 200 OK\r\n")) << big_head.received.substr(0, 100);
  EXPECT_EQ(engine_.calls(), 0);
}

// What all connections together may hold is bounded: an upload beyond it is answered 503 (one of
// announced length before its body is read), and a finished upload gives its share back.
TEST_F(SttServer, UploadsBeyondWhatAllConnectionsMayHoldAreAnswered503) {
  engine_.hold();
  const std::string form = form_with(testing::read_file(wav_));
  ServerLimits limits;
  limits.max_held = form.size() * 3 / 2;
  limits.max_decodes = 2;
  const auto port = harness_.start(engine_.fn(), limits);
  const std::string upload = "-F " + quote("file=@" + wav_.string()) + " http://127.0.0.1:{}/v1/audio/transcriptions";
  auto first = std::async(std::launch::async, [&] { return curl(port, upload); });
  ASSERT_TRUE(engine_.wait_running(1));

  const std::string busy = R"({"error":{"message":"the speech-to-text service holds too many uploads at once; try again shortly"}})";
  const std::string type = "Content-Type: multipart/form-data; boundary=B\r\n";
  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"announced length, no body sent", head_with(port, type + fmt::format("Content-Length: {}\r\n", form.size()))},
      {"chunked, refused while it is read", head_with(port, type + "Transfer-Encoding: chunked\r\n") +
                                                 fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", form.size(), form)},
  };
  for (const auto& c : refused) {
    const auto answer = testing::exchange(port, c.request, 5s);
    EXPECT_TRUE(answer.closed) << c.name;
    EXPECT_TRUE(answer.received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c.name << ": " << answer.received;
    EXPECT_TRUE(answer.received.ends_with(busy)) << c.name;
  }
  const auto by_curl = curl(port, upload);
  EXPECT_EQ(by_curl.status, 503);
  EXPECT_EQ(by_curl.body, busy);
  EXPECT_EQ(curl(port, "http://127.0.0.1:{}/health").status, 200) << "a request without a body needs no share";

  engine_.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(curl(port, upload).status, 200) << "the first upload gave its share back";
  EXPECT_EQ(engine_.calls(), 2);
}

// Connections beyond the limit are answered 503 at once; when some close, others are served.
TEST_F(SttServer, ConnectionsBeyondTheLimitAreAnswered503) {
  ServerLimits limits;
  limits.max_connections = 3;
  const auto port = harness_.start(engine_.fn(), limits);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(testing::connect_loopback(port));
  const std::string health = fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  testing::Exchange refused;
  EXPECT_TRUE(bm::test::eventually(
      [&] {
        refused = testing::exchange(port, health, 5s);
        return refused.received.starts_with("HTTP/1.1 503");
      },
      10s, "a 503 for the connection beyond the limit"));
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.received;
  EXPECT_TRUE(refused.received.ends_with(
      R"({"error":{"message":"the speech-to-text service has too many connections open; try again shortly"}})"));
  for (const int fd : idle) close(fd);
  testing::Exchange served;
  EXPECT_TRUE(bm::test::eventually(
      [&] {
        served = testing::exchange(port, health, 5s);
        return served.received.starts_with("HTTP/1.1 200");
      },
      10s, "an answer once the idle connections closed"));
  EXPECT_TRUE(served.received.starts_with("HTTP/1.1 200 OK\r\n")) << served.received;
}

// A share of what all connections may hold comes back however its upload ends, so that a few
// failed uploads cannot leave every later one answered 503.
TEST_F(SttServer, EveryEndOfAnUploadGivesItsShareBack) {
  const std::string form = form_with(testing::read_file(wav_));
  ServerLimits limits = quick();
  limits.max_held = form.size() * 3 / 2;  // one upload at a time
  const auto port = harness_.start(engine_.fn(), limits);
  const std::string head = head_with(
      port, fmt::format("Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n", form.size()));
  const std::string half = head + form.substr(0, form.size() / 2);
  auto reset_after = [&](const std::string& bytes, const std::function<void()>& meanwhile) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, bytes);
    meanwhile();
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  };
  const struct {
    const char* name;
    std::function<void()> end;
  } endings[] = {
      {"reset halfway through its body", [&] { testing::send_and_reset(port, half); }},
      {"silent halfway through its body", [&] { EXPECT_EQ(testing::exchange(port, half, 5s).received, ""); }},
      {"not a form", [&] {
         // Straight after an answered upload: its share came back before its answer was sent.
         const std::string junk(form.size(), 'x');
         const auto answer = testing::exchange(port, head + junk, 5s);
         EXPECT_TRUE(answer.received.starts_with("HTTP/1.1 400")) << answer.received; }},
      {"reset while it decodes", [&] {
         engine_.hold();
         reset_after(head + form, [&] { EXPECT_TRUE(engine_.wait_running(1)); });
         engine_.release(); }},
  };
  const std::string upload = head + form;
  for (const auto& c : endings) {
    c.end();
    // A connection reset by its client gives its share back once the server notices the reset.
    testing::Exchange next;
    EXPECT_TRUE(bm::test::eventually(
        [&] {
          next = testing::exchange(port, upload, 5s);
          return next.received.starts_with("HTTP/1.1 200");
        },
        10s, "the next upload served"))
        << c.name;
    EXPECT_TRUE(next.received.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << next.received;
  }
}

// Stopping the server's loop and pools while one upload decodes and others wait for a decoder
// ends every connection without an answer, and nothing that ends with them touches a pool that
// is already gone.
TEST_F(SttServer, StoppingWhileUploadsWaitForADecoderEndsCleanly) {
  const std::string form = form_with(testing::read_file(wav_));
  auto harness = std::make_unique<testing::ServerHarness>();
  ServerLimits limits;
  limits.max_decodes = 1;
  const auto port = harness->start(engine_.fn(), limits);
  const std::string upload = head_with(
      port, fmt::format("Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n", form.size())) + form;
  engine_.hold();
  std::vector<std::future<testing::Exchange>> clients;
  auto send = [&] { clients.push_back(std::async(std::launch::async, [&] { return testing::exchange(port, upload, 20s); })); };
  send();
  ASSERT_TRUE(engine_.wait_running(1));
  send();
  send();
  std::this_thread::sleep_for(300ms);  // the two others are read and wait for the decoder

  auto stopping = std::async(std::launch::async, [&] { harness.reset(); });
  // Once the loop has stopped, nothing is answered; the stop then waits for the decode alone.
  const std::string health = fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  EXPECT_TRUE(bm::test::eventually(
      [&] { return !testing::exchange(port, health, 200ms).received.starts_with("HTTP/1.1 200"); }, 20s,
      "the loop's stop"));
  engine_.release();
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  for (auto& client : clients) {
    const auto seen = client.get();
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.received, "");
  }
  EXPECT_EQ(engine_.calls(), 1) << "the waiting uploads never reached the engine";
}

// An upload's form is read before it takes a decoder: a form that is refused is answered while
// the only decoder is busy, however long its boundary.
TEST_F(SttServer, FormsAreReadBeforeTheUploadTakesADecoder) {
  engine_.hold();
  ServerLimits limits;
  limits.max_decodes = 1;
  const auto port = harness_.start(engine_.fn(), limits);
  auto first = std::async(std::launch::async, [&] {
    return curl(port, "-F " + quote("file=@" + wav_.string()) + " http://127.0.0.1:{}/v1/audio/transcriptions");
  });
  ASSERT_TRUE(engine_.wait_running(1));
  const std::string wav = testing::read_file(wav_);
  const std::string long_boundary(65000, '-');
  const std::string long_form = "--" + long_boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + wav +
                                "\r\n--" + long_boundary + "--\r\n";
  const std::string no_file = "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--B--\r\n";
  const struct {
    const char* name;
    std::string boundary;
    std::string form;
    std::string message;
  } cases[] = {
      {"a boundary longer than the format allows", long_boundary, long_form, "expected multipart/form-data"},
      {"no file part", "B", no_file, "missing the 'file' part"},
  };
  for (const auto& c : cases) {
    const auto answer = testing::exchange(
        port, head_with(port, fmt::format("Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n",
                                          c.boundary, c.form.size())) + c.form, 5s);
    EXPECT_TRUE(answer.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << answer.received;
    EXPECT_TRUE(answer.received.ends_with(fmt::format(R"({{"error":{{"message":"{}"}}}})", c.message))) << c.name;
  }
  EXPECT_EQ(engine_.running(), 1);
  engine_.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(engine_.calls(), 1);
}

// A page in a browser can post a form here, and a page on a name it rebound to 127.0.0.1 can read
// the answers. Both are refused from the head alone; programs that call the service by address
// are served.
TEST_F(SttServer, RequestsFromWebPagesAreRefusedBeforeTheirBody) {
  // A client still sending reads the refusal too: the rest of its body is read and dropped, here
  // for a second at most, so that the body announced below and never sent ends within the wait.
  ServerLimits limits;
  limits.drain_time = 1s;
  const auto port = harness_.start(engine_.fn(), limits);
  const std::string upload = "-F " + quote("file=@" + wav_.string()) + " ";
  const std::string url = "http://127.0.0.1:{0}/v1/audio/transcriptions";
  const std::string origin = R"({"error":{"message":"requests from web pages are not accepted"}})";
  const std::string host = fmt::format(
      R"({{"error":{{"message":"the Host header must be 127.0.0.1:{0}, localhost:{0} or [::1]:{0}"}}}})", port);
  const std::string transcript = R"({"text":"24000 samples"})";
  const struct {
    const char* name;
    std::string args;
    int status;
    const std::string& body;
  } cases[] = {
      {"no Origin", upload + url, 200, transcript},
      {"another site's Origin", upload + "-H 'Origin: https://example.com' " + url, 403, origin},
      {"Origin null", upload + "-H 'Origin: null' " + url, 403, origin},
      {"Host 127.0.0.1", upload + "-H 'Host: 127.0.0.1:{0}' " + url, 200, transcript},
      {"Host localhost", upload + "http://localhost:{}/v1/audio/transcriptions", 200, transcript},
      {"Host [::1]", upload + "-H 'Host: [::1]:{0}' " + url, 200, transcript},
      {"an outside name", upload + "-H 'Host: rebind.example:{0}' " + url, 403, host},
      {"no Host", upload + "-H 'Host:' " + url, 403, host},
      {"health from a page", "-H 'Origin: https://example.com' http://127.0.0.1:{}/health", 403, origin},
  };
  int served = 0;
  for (const auto& c : cases) {
    const auto answer = curl(port, c.args);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.name;
    served += c.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(engine_.calls(), served);

  // The refusal comes while the announced body has not been sent.
  const auto early = testing::exchange(
      port, head_with(port, "Origin: https://example.com\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                            "Content-Length: 1000000\r\n"), 5s);
  EXPECT_TRUE(early.closed);
  EXPECT_TRUE(early.received.starts_with("HTTP/1.1 403 Forbidden\r\n")) << early.received;
}

// A client that sends its body anyway still reads the refusal.
TEST_F(SttServer, CurlSeesTheRefusalOfAnUploadOverTheLimit) {
  const auto port = harness_.start(engine_.fn());
  const auto big = dir_ / "big.wav";
  ASSERT_TRUE(testing::run(fmt::format("head -c 60000000 /dev/zero > {}", quote(big.string()))));
  // With "Expect: 100-continue" curl waits for the answer; without it the body is on its way.
  for (const char* expect : {"", "-H 'Expect:' "}) {
    const auto answer = curl(port, std::string(expect) + "-F " + quote("file=@" + big.string()) +
                                       " http://127.0.0.1:{}/v1/audio/transcriptions");
    EXPECT_EQ(answer.status, 413) << expect << answer.body;
    EXPECT_EQ(answer.body, R"({"error":{"message":"request too large"}})") << expect;
  }
}

TEST_F(SttServer, ReadsBodiesByLengthByChunksOrByWhatCameWithTheHead) {
  const auto port = harness_.start(engine_.fn());
  const std::string wav = testing::read_file(wav_);
  const std::string form = form_with(wav);
  const auto small_wav = dir_ / "small.wav";
  ASSERT_TRUE(testing::run("sox -n -r 16000 -c 1 -b 16 " + quote(small_wav.string()) + " synth 0.1 sine 300"));
  const std::string small = form_with(testing::read_file(small_wav));
  const std::string type = "Content-Type: multipart/form-data; boundary=B\r\n";
  std::string chunked;
  for (std::size_t at = 0; at < form.size(); at += 1000) {
    const std::string piece = form.substr(at, 1000);
    chunked += fmt::format("{:x};ext=1\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string expect;  // the start of the answer
  } cases[] = {
      {"length", head_with(port, type + fmt::format("Content-Length: {}\r\n", form.size())) + form, "HTTP/1.1 200 OK"},
      {"length shorter than the body", head_with(port, type + fmt::format("Content-Length: {}\r\n", form.size())) + form + "junk",
       "HTTP/1.1 200 OK"},
      {"chunked", head_with(port, type + "Transfer-Encoding: chunked\r\n") + chunked, "HTTP/1.1 200 OK"},
      {"chunked, the last chunk with an extension",
       head_with(port, type + "Transfer-Encoding: chunked\r\n") + chunked.substr(0, chunked.size() - 5) + "0;x=1\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"chunked with trailers",
       head_with(port, type + "Transfer-Encoding: chunked\r\n") + chunked.substr(0, chunked.size() - 2) + "X-Sum: 1\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"neither: what came with the head", head_with(port, type) + small, "HTTP/1.1 200 OK"},
      // More than one read holds: the form is cut after the first and lacks its file part.
      {"neither: only what came with the head", head_with(port, type) + form, "HTTP/1.1 400 Bad Request"},
      {"broken chunks are an empty body", head_with(port, type + "Transfer-Encoding: chunked\r\n") + "zz\r\n" + form + "\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"lower-case method", fmt::format("get /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port), "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    const auto answer = testing::exchange(port, c.request, 5s);
    EXPECT_TRUE(answer.closed) << c.name;
    EXPECT_TRUE(answer.received.starts_with(c.expect)) << c.name << ": " << answer.received.substr(0, 200);
    EXPECT_NE(answer.received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(engine_.calls(), 6);
}

TEST_F(SttServer, SilentOrStalledConnectionsAreClosedWithoutAnswer) {
  testing::LogLines log;
  const auto port = harness_.start(engine_.fn(), quick());
  const std::string form = form_with(testing::read_file(wav_));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing at all", ""},
      {"half a head", "GET /health HTTP/1.1\r\nHost: x"},
      {"half a body", head_with(port, fmt::format("Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n",
                                            form.size())) + form.substr(0, 100)},
      {"chunked without its last chunk", head_with(port, "Content-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = testing::exchange(port, c.bytes, 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(answer.closed) << c.name;
    EXPECT_EQ(answer.received, "") << c.name;
    EXPECT_GE(took, 350ms) << c.name;
  }
  EXPECT_EQ(engine_.calls(), 0);
  EXPECT_TRUE(log.contains(LogLevel::debug, "brindlemoorix_dictation::server",
                           "[Dictation] local STT connection: Connection timed out"));
}

// What a client that sends the end of its request a byte at a time saw.
struct Trickled {
  testing::Exchange seen;
  std::size_t unsent = 0;  // bytes it still had to send when the server closed
};

// Sends `at_once`, then `slowly` one byte every `gap`, reading whatever comes meanwhile; then
// reads until the server closes (at most a few seconds).
Trickled trickle(std::uint16_t port, const std::string& at_once, const std::string& slowly,
                 std::chrono::milliseconds gap) {
  Trickled result;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return result;
  testing::send_all(fd, at_once);
  char buffer[65536];
  auto read_some = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      result.seen.closed = true;
      return false;
    }
    result.seen.received.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t sent = 0;
  for (; sent < slowly.size(); ++sent) {
    if (!read_some(static_cast<int>(gap.count()))) break;
    if (send(fd, slowly.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
  }
  result.unsent = slowly.size() - sent;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!result.seen.closed && std::chrono::steady_clock::now() < deadline && read_some(100)) {
  }
  close(fd);
  return result;
}

// A byte now and then, each well within the read limit, does not keep a head open: the head as a
// whole has one deadline. A body's reads still each get their own.
TEST_F(SttServer, AHeadHasOneDeadlineAndEachReadOfABodyItsOwn) {
  const ServerLimits limits = quick();
  const auto port = harness_.start(engine_.fn(), limits);
  const auto small_wav = dir_ / "small.wav";
  ASSERT_TRUE(testing::run("sox -n -r 16000 -c 1 -b 16 " + quote(small_wav.string()) + " synth 0.1 sine 300"));
  const std::string form = form_with(testing::read_file(small_wav));
  const std::string upload = head_with(
      port, fmt::format("Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n", form.size())) + form;
  const auto gap = limits.read_timeout / 8;

  // 200 bytes of a head that never ends take 25 read limits to send.
  const auto head = trickle(port, "GET /health HTTP/1.1\r\nX-Slow: ", std::string(200, 'a'), gap);
  EXPECT_TRUE(head.seen.closed);
  EXPECT_EQ(head.seen.received, "");
  EXPECT_GT(head.unsent, 0u) << "the server waited for the whole trickled head";

  // The last 24 bytes of a body: three read limits in all, each byte within one.
  const std::size_t tail = 24;
  const auto body = trickle(port, upload.substr(0, upload.size() - tail), upload.substr(upload.size() - tail), gap);
  EXPECT_EQ(body.unsent, 0u);
  EXPECT_TRUE(body.seen.received.starts_with("HTTP/1.1 200 OK\r\n")) << body.seen.received;
  EXPECT_EQ(engine_.calls(), 1);
}

TEST_F(SttServer, ClientsThatResetDoNotStopTheServer) {
  const auto port = harness_.start(engine_.fn());
  for (const std::string& bytes : {std::string(), std::string("GET /he"),
                                   head_with(port, "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n") + "--B"}) {
    testing::send_and_reset(port, bytes);
  }
  const auto answer = curl(port, "http://127.0.0.1:{}/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
}

TEST_F(SttServer, DefaultReadLimitIsThirtySeconds) {
  const ServerLimits limits;
  EXPECT_EQ(limits.read_timeout, 30s);
  EXPECT_EQ(limits.max_head, 65536u);
  EXPECT_EQ(limits.max_body, 52428800u);
  // A connection that is silent for a while is still served when it speaks within the limit.
  const auto port = harness_.start(engine_.fn());
  const auto answer = testing::exchange(port, "", 1500ms);
  EXPECT_FALSE(answer.closed);
}

TEST_F(SttServer, ServesOnAFreePort) {
  testing::LogLines log;
  const auto port = bm::test::refused_port();
  EXPECT_EQ(harness_.serve(port, engine_.fn()), ServeOutcome::serving);
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget, fmt::format("[Dictation] On-device speech-to-text at http://127.0.0.1:{}/v1", port)))
      << fmt::format("{}", fmt::join(log.messages(), "\n"));
  EXPECT_EQ(curl(port, "http://127.0.0.1:{}/health").body, R"({"status":"ok"})");
}

TEST_F(SttServer, APortServedByACompatibleEngineIsLeftToIt) {
  testing::LogLines log;
  const auto port = harness_.start(engine_.fn());
  EXPECT_EQ(harness_.serve(port, engine_.fn(), quick()), ServeOutcome::served_by_engine);
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget, fmt::format("[Dictation] 127.0.0.1:{} is served by the console engine (brindlemoorix-stt)", port)))
      << fmt::format("{}", fmt::join(log.messages(), "\n"));
}

TEST_F(SttServer, APortHeldByAnythingElseIsReported) {
  // A listener that never answers, and a web server whose /health is no engine's.
  const auto silent_port = bm::test::refused_port();
  asio::ip::tcp::acceptor silent(harness_.io(), {asio::ip::address_v4::loopback(), silent_port});
  const auto web_port = bm::test::refused_port();
  const std::string pid_file = (dir_ / "http.pid").string();
  ASSERT_TRUE(testing::run(fmt::format("cd {} && (python3 -m http.server --bind 127.0.0.1 {} >/dev/null 2>&1 & echo $! > {})",
                                       quote(dir_.path().string()), web_port, quote(pid_file))));
  EXPECT_TRUE(bm::test::eventually([&] { return curl(web_port, "http://127.0.0.1:{}/").status != 0; }, 10s,
                                   "python's web server"));
  for (const auto port : {silent_port, web_port}) {
    testing::LogLines log;
    EXPECT_EQ(harness_.serve(port, engine_.fn(), quick()), ServeOutcome::unavailable);
    EXPECT_TRUE(log.contains(LogLevel::warn, kTarget, fmt::format("[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: Address "
                                         "already in use (DICTATION_LOCAL_PORT moves it)",
                                         port)))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
  }
  testing::run("kill $(cat " + quote(pid_file) + ")");
}

TEST_F(SttServer, TheOpenAiClientTranscribesAndSeesErrors) {
  const auto port = harness_.start(engine_.fn());
  const auto ok = run_openai_client(port, wav_, "en");
  EXPECT_EQ(ok["models"], nlohmann::json::array({"whisper-1"})) << ok.dump();
  EXPECT_EQ(ok["text"], "24000 samples") << ok.dump();
  EXPECT_EQ(engine_.languages(), std::vector<std::string>{"en"});

  engine_.fail_with("model: the speech model is not downloaded yet");
  const auto refused = run_openai_client(port, wav_, "");
  EXPECT_EQ(refused["status"], 503) << refused.dump();
  EXPECT_EQ(refused["message"], "model: the speech model is not downloaded yet") << refused.dump();
}

// An upload refused before its body has arrived: the client, still sending, reads the refusal
// instead of a reset connection.
TEST_F(SttServer, ClientsStillSendingReadAnEarlyRefusal) {
  const std::string form = form_with(testing::read_file(wav_));
  ServerLimits too_large;
  too_large.max_body = form.size() / 4;
  ServerLimits too_many;
  too_many.max_held = form.size() / 4;
  // More than the sockets' buffers hold: most of it is sent after the answer.
  const std::string big_body(16 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    ServerLimits limits;
    int status;
    std::string message;
  } cases[] = {
      {"request too large", too_large, 413, "request too large"},
      {"too many uploads", too_many, 503,
       "the speech-to-text service holds too many uploads at once; try again shortly"},
  };
  for (const auto& c : cases) {
    const auto port = harness_.start(engine_.fn(), c.limits);
    const auto seen = run_openai_client(port, wav_, "");
    EXPECT_EQ(seen["status"], c.status) << c.name << ": " << seen.dump();
    EXPECT_EQ(seen["message"], c.message) << c.name << ": " << seen.dump();

    // A plain client that sends its whole body before it reads.
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string upload = head_with(
        port, fmt::format("Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {}\r\n", big_body.size())) +
                               big_body;
    std::size_t sent = 0;
    while (sent < upload.size()) {
      const ssize_t n = send(fd, upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(sent, upload.size()) << c.name << ": the server stopped reading";
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << answer;
    EXPECT_EQ(engine_.calls(), 0);
  }
}

// The rest of a refused body is read for a few seconds at most: a client that announces a body
// and sends it a byte now and then is cut off after that.
TEST_F(SttServer, TheRestOfARefusedBodyIsWaitedForOnlyAWhile) {
  ServerLimits limits;
  limits.max_held = 1000;
  limits.drain_time = 300ms;
  const auto port = harness_.start(engine_.fn(), limits);
  const int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  testing::send_all(fd, head_with(port, "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 5000\r\n") + "--B");
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(testing::server_end_gone(fd));
  close(fd);
}

}  // namespace
}  // namespace speech
