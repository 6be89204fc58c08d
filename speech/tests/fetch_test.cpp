// The model fetch against real HTTP peers on 127.0.0.1: a file server that honours Range and
// misbehaves on purpose, a second process holding the lock, and a TLS peer whose certificate no
// public authority signed.
#include <chrono>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/fetch.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "testing/eventually.hpp"
#include "testing/file_server.hpp"
#include "testing/peer.hpp"

namespace speech {
namespace {

using bm::test::Behaviour;
using bm::test::FileServer;
using bm::test::eventually;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

// Has to stay above the offsets at which the scripted server drops (100000) or stalls (50000) a
// body, and below the bytes an endless body can supply. The figure is also spelled out as "200000"
// in one expected log text, so the two change together.
constexpr std::size_t kSize = 200000;
constexpr std::string_view kTarget = "brindlemoorix_dictation::models";

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same model
// bytes on every run and machine. One generator step is spent per byte and its low eight bits are
// kept, so NUL and line-end bytes turn up in the content too.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// The expected digest comes from the system's sha256sum and not from the code under test, so an
// error in the product's own hashing cannot agree with itself. The cut drops the file name and
// substr drops the line end, leaving the 64 hex digits.
std::string sha256_of(const std::filesystem::path& path) {
  return testing::capture("sha256sum " + testing::quote(path.string()) + " | cut -d' ' -f1").substr(0, 64);
}

// Holds what a fetch needs: a fresh root folder, the model row, short waits and a record of the
// progress reports. It starts no peer, so the TLS test can bring its own. The digest string is
// declared before the model row and therefore outlives it.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps loopback requests from going to a proxy that the surrounding environment may name. The
    // proxy test narrows this again for itself.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    content_ = random_bytes(kSize, 7);
    write_file(dir_ / "source.bin", content_);
    // The digest is read from the file on disk, so source.bin must be written before this line.
    // The lock test later copies the same file into place as another process's finished download.
    sha_ = sha256_of(dir_ / "source.bin");
    model_ = ModelInfo{"test", "Test model", "test.bin", sha_, kSize};
    // The waits between attempts are multiples of this unit: 2, 4, 6 and 8 of them, so even a
    // fetch that uses all five attempts waits about 200 ms in total.
    timing_.retry_unit = 10ms;
    // One second is also what the stall test expects to read in the log as "no data for 1s".
    timing_.stall_limit = 1000ms;
    timing_.lock_poll = 50ms;
  }

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path installed() const { return root() / "models" / "test.bin"; }
  // The partial download lies in the same folder as the finished model, under the same name with a
  // suffix.
  std::filesystem::path part() const { return root() / "models" / "test.bin.part"; }
  // Plants what an earlier, interrupted fetch would have left. The folder is made here because no
  // fetch has run yet to create it.
  void put_part(std::string_view bytes) {
    std::filesystem::create_directories(root() / "models");
    write_file(part(), bytes);
  }

  // Runs the real fetch with the fixture's root, row and timing. A report is stored before the
  // hook runs, so the hook finds the current one at the back of the list. Reports pile up over
  // several calls in one test; a test that looks at the first report of a later fetch has to clear
  // them.
  base::Result<std::filesystem::path> fetch(const std::string& base) {
    return fetch_model(root(), model_, base,
                       [this](std::uint64_t done, std::uint64_t total) {
                         reports_.emplace_back(done, total);
                         if (on_report_) on_report_();
                       },
                       timing_);
  }
  // The common end state of a success: the returned path is the final one, the bytes match, the
  // .part file is gone and the lock file stays behind. The ASSERT leaves this helper but not the
  // calling test, which goes on with its own checks.
  void expect_installed(const base::Result<std::filesystem::path>& result) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, installed());
    EXPECT_EQ(read_file(installed()), content_);
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_TRUE(std::filesystem::exists(root() / "models" / "test.bin.lock"));
  }

  TempDir dir_;
  std::string content_;
  std::string sha_;
  ModelInfo model_;
  FetchTiming timing_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
  std::function<void()> on_report_;  // runs inside every progress report
};

// Adds the scripted file server. Entries given to script() are used up one per request, and
// requests after them get the plain, Range-honouring answer. The request log keeps growing for the
// whole test, so tests with several rounds note the count first and index from there.
class FetchFromServer : public Fetch {
 protected:
  void SetUp() override {
    // The base part must run first: the server is built from the content it generates.
    Fetch::SetUp();
    files_ = std::make_unique<FileServer>(content_);
  }
  std::unique_ptr<FileServer> files_;
};

TEST_F(FetchFromServer, DownloadsVerifiesAndPutsTheModelInPlace) {
  expect_installed(fetch(files_->base()));
  EXPECT_EQ(files_->paths(), std::vector<std::string>{"/test.bin"});
  // An empty string stands for a request that carried no Range header.
  EXPECT_EQ(files_->ranges(), std::vector<std::string>{""});
  // Three is the least that shows progress: the start at 0, something on the way and the end. The
  // loop below allows equal neighbours but no step backwards.
  ASSERT_GE(reports_.size(), 3U);
  EXPECT_EQ(reports_.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{kSize}));
  EXPECT_EQ(reports_.back(), std::make_pair(std::uint64_t{kSize}, std::uint64_t{kSize}));
  for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_LE(reports_[i - 1].first, reports_[i].first);

  // Installed now: a second fetch asks nothing.
  expect_installed(fetch(files_->base()));
  EXPECT_EQ(files_->requests(), 1U);
}

// With 1000 bytes on disk the fetch asks for "bytes=1000-". A 206 is appended to them, so the
// first report says 1000; a 200 carries the whole file, so the old bytes must go and counting
// starts at 0. Appending a 200's body would give 201000 bytes and a wrong digest.
TEST_F(FetchFromServer, ResumesAPartialFileOrStartsOverWhenTheServerSendsItAll) {
  for (const bool honours_range : {true, false}) {
    SCOPED_TRACE(honours_range ? "206" : "200");
    // Without this the second round would find the model installed by the first and send no
    // request.
    std::filesystem::remove_all(root());
    reports_.clear();
    put_part(content_.substr(0, 1000));
    // The index of this round's first request in the server's running log.
    const std::size_t before = files_->requests();
    files_->script(honours_range ? std::vector<Behaviour>{} : std::vector<Behaviour>{Behaviour::ignore_range()});
    expect_installed(fetch(files_->base()));
    EXPECT_EQ(files_->ranges().at(before), "bytes=1000-");
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front().first, honours_range ? 1000U : 0U);
  }
}

// A .part file can have its full length when the last run ended between the final byte and the
// rename. Asking for "bytes=200000-" would request nothing that exists, so the digest alone
// decides. No report comes either, because reports start with a response.
TEST_F(FetchFromServer, APartialFileOfFullLengthIsCheckedWithoutARequest) {
  put_part(content_);
  expect_installed(fetch(files_->base()));
  EXPECT_EQ(files_->requests(), 0U);
  EXPECT_TRUE(reports_.empty());
}

// At 200005 bytes the file cannot be a prefix of the model, so no Range is sent and the download
// starts from the beginning.
TEST_F(FetchFromServer, APartialFileLongerThanTheModelIsDiscarded) {
  put_part(content_ + "extra");
  expect_installed(fetch(files_->base()));
  EXPECT_EQ(files_->ranges(), std::vector<std::string>{""});
}

// A 416 means that the offset is of no use to the server. Retrying with the same Range would meet
// the same refusal, so the partial file is dropped and the second request goes out without a
// Range.
TEST_F(FetchFromServer, RetriesAfterTheServerRefusesToResume) {
  put_part(content_.substr(0, 1000));
  files_->script({Behaviour::answer(416)});
  testing::LogLines log;
  expect_installed(fetch(files_->base()));
  EXPECT_EQ(files_->ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
  EXPECT_TRUE(log.contains(LogLevel::info, kTarget,
                           "[Dictation] Model download attempt 2/5 after: the server refused to resume; starting over"));
}

// What arrived before the break is kept: the second request's offset equals the number of bytes
// the first one delivered. In the stall case the server pauses for 4 s against a limit of 1 s, so
// it is the client that ends the connection.
TEST_F(FetchFromServer, ResumesWhereADroppedOrStalledConnectionStopped) {
  struct Case {
    Behaviour behaviour;
    std::string reason;
    std::string resume;
  };
  const std::vector<Case> cases = {
      {Behaviour::drop_after(100000), "the connection closed at 100000 of 200000 bytes", "bytes=100000-"},
      {Behaviour::stall_after(50000, 4000ms), "no data for 1s", "bytes=50000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove_all(root());
    const std::size_t before = files_->requests();
    files_->script({c.behaviour});
    testing::LogLines log;
    expect_installed(fetch(files_->base()));
    // The entry at `before` is this round's first request, which asked for the whole file; the one
    // after it is the resume.
    EXPECT_EQ(files_->ranges().at(before + 1), c.resume);
    EXPECT_TRUE(log.contains(LogLevel::info, kTarget, "[Dictation] Model download attempt 2/5 after: " + c.reason));
  }
}

// The stall limit is the longest wait for the next piece of body once the status is handled: a
// slow answer, a slow redirect and a slow first byte, each under the limit, add up to more than
// it and still download in one attempt.
TEST_F(FetchFromServer, SlowHeadersRedirectsAndBodyStartEachGetTheirOwnWait) {
  // The numbers have to keep their relation: a single pause of 1200 ms fits in 2000 ms, two
  // together (2400 ms) do not. A single clock for the whole request would therefore fail both
  // cases.
  timing_.stall_limit = 2000ms;
  const Behaviour slow = Behaviour().slowly(1200ms, 1200ms);
  struct Case {
    std::string name;
    std::vector<Behaviour> script;
  };
  const std::vector<Case> cases = {
      {"slow answer, slow body", {slow}},
      {"slow redirect, then both", {Behaviour::redirect(files_->base() + "/moved/test.bin").slowly(1200ms, 0ms), slow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    const std::size_t before = files_->requests();
    files_->script(c.script);
    testing::LogLines log;
    expect_installed(fetch(files_->base()));
    // As many requests as script entries means that the redirect and its target each took one,
    // with no repeat. The log check below says the same from the client's side.
    EXPECT_EQ(files_->requests() - before, c.script.size());
    for (const auto& message : log.messages()) EXPECT_FALSE(message.starts_with("[Dictation] Model download attempt")) << message;
  }
}

TEST_F(FetchFromServer, TheFirstReportComesWithTheStatusBeforeAnyBody) {
  // Well over the 2 s for which the body is held back, so that the pause is not taken for a stall.
  timing_.stall_limit = 5000ms;
  files_->script({Behaviour().slowly(0ms, 2000ms)});
  // Empty until the first report, which lets the hook act once and ignore the later calls.
  std::optional<std::size_t> body_before_first_report;
  bool part_open = false;
  on_report_ = [&] {
    if (body_before_first_report) return;
    // Taken inside the callback, while the server still holds the body back. Looking after the
    // fetch would find the whole body sent and show nothing about the order.
    body_before_first_report = files_->body_bytes_sent();
    part_open = std::filesystem::exists(part());
  };
  expect_installed(fetch(files_->base()));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{kSize}));
  EXPECT_EQ(body_before_first_report, std::optional<std::size_t>(0));
  EXPECT_TRUE(part_open);
}

// A body that goes on past the model's size is a wrong file even when it begins with the right
// bytes: reading stops there, the .part file never grows past the size, and the digest rule
// applies (discarded, one more try, then the mismatch text).
TEST_F(FetchFromServer, ABodyLongerThanTheModelStopsAtItsSizeAndCountsAsAWrongFile) {
  // The .part file is gone once the fetch ends, so its size is sampled at the progress reports.
  std::uintmax_t largest_part = 0;
  on_report_ = [&] {
    std::error_code ec;
    largest_part = std::max(largest_part, std::filesystem::file_size(part(), ec) * !ec);
  };
  // Two entries because the first mismatch is forgiven: the fetch discards the file and tries once
  // more, and the second mismatch ends it.
  files_->script({Behaviour::endless(), Behaviour::endless()});
  const auto result = fetch(files_->base());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      fmt::format("The downloaded model failed its sha256 check and was discarded (expected {}, got ", sha_)))
      << result.error();
  EXPECT_EQ(files_->requests(), 2U);
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_EQ(largest_part, kSize);
  std::size_t at_total = 0;
  for (const auto& [done, total] : reports_) {
    EXPECT_LE(done, total);
    // Adds one for each report where done has reached the total, which should happen once in each
    // of the two attempts.
    at_total += done == total;
  }
  EXPECT_EQ(at_total, 2U) << "one report of the whole size per attempt";

  files_->script({Behaviour::endless()});  // once too long, then right: installed
  expect_installed(fetch(files_->base()));
}

// A 404 would not change on a retry, so the error is the bare answer, without the "did not finish
// after 5 attempts" wording that exhausted retries get.
TEST_F(FetchFromServer, AnAnswerOtherThanRetryableEndsTheFetchAtOnce) {
  files_->script({Behaviour::answer(404)});
  const auto result = fetch(files_->base());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("{}/test.bin answered 404 Not Found", files_->base()));
  EXPECT_EQ(files_->requests(), 1U);
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

// A redirect is followed; one whose target cannot be reached is a request that did not get
// through, tried again, and not the redirect's status taken as the server's final answer.
TEST_F(FetchFromServer, FollowsRedirectsAndRetriesOneThatLeadsNowhere) {
  // A port where nothing listens, so following the redirect ends in a refused connection.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/test.bin", bm::test::refused_port());
  files_->script({Behaviour::redirect(nowhere), Behaviour::redirect(files_->base() + "/moved/test.bin")});
  testing::LogLines log;
  expect_installed(fetch(files_->base()));
  // Each attempt starts again at the original address and does not remember the earlier redirect.
  // The dead target never reaches this server and so leaves no entry.
  EXPECT_EQ(files_->paths(), (std::vector<std::string>{"/test.bin", "/test.bin", "/moved/test.bin"}));
  // The reason names the address first asked for, not the redirect's target. What follows the
  // colon is the system's or library's wording, so only the beginning is compared.
  const std::string reason = fmt::format("could not reach {}/test.bin: ", files_->base());
  bool retried = false;
  for (const auto& message : log.messages())
    retried = retried || message.starts_with("[Dictation] Model download attempt 2/5 after: " + reason);
  EXPECT_TRUE(retried);
}

TEST_F(FetchFromServer, FiveRetryableAnswersGiveUpWithGrowingWaits) {
  // Raised from 10 ms so that the growing waits stand out from the time the requests take: 20
  // units come to one second. Only a lower bound is checked, since a busy machine may take longer.
  timing_.retry_unit = 50ms;
  files_->script(std::vector<Behaviour>(5, Behaviour::answer(503)));
  testing::LogLines log;
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(files_->base());
  const auto waited = std::chrono::steady_clock::now() - started;
  const std::string answered = fmt::format("{}/test.bin answered 503 Service Unavailable", files_->base());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The speech model download did not finish after 5 attempts (" + answered +
                              "); it resumes on the next try.");
  EXPECT_EQ(files_->requests(), 5U);
  // The first attempt logs no such line; the four retries do, numbered 2 to 5, each with the
  // reason the one before it failed.
  for (int n = 2; n <= 5; ++n)
    EXPECT_TRUE(log.contains(LogLevel::info, kTarget,
                             fmt::format("[Dictation] Model download attempt {}/5 after: {}", n, answered)));
  EXPECT_GE(waited, (2 + 4 + 6 + 8) * timing_.retry_unit);  // 2, 4, 6 and 8 units between attempts
}

TEST_F(FetchFromServer, AWrongFileIsDiscardedAndTheSecondMismatchEndsTheFetch) {
  files_->script({Behaviour::wrong_file(), Behaviour::wrong_file()});
  const auto result = fetch(files_->base());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      fmt::format("The downloaded model failed its sha256 check and was discarded (expected {}, got ", sha_)))
      << result.error();
  // Neither request resumes: after a mismatch none of the received bytes can be relied on, so the
  // retry asks for the whole file.
  EXPECT_EQ(files_->ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(std::filesystem::exists(part()));

  files_->script({Behaviour::wrong_file()});  // once wrong, then right: installed
  expect_installed(fetch(files_->base()));
}

TEST_F(FetchFromServer, WaitsForAnotherProcessHoldingTheLock) {
  // flock creates the lock file if need be, but not the folder around it.
  std::filesystem::create_directories(root() / "models");
  const auto lock = root() / "models" / "test.bin.lock";
  const auto held = dir_ / "held";
  for (const bool other_installs : {true, false}) {
    SCOPED_TRACE(other_installs ? "the other process installs the model" : "the other process gives up");
    std::filesystem::remove(installed());
    // A marker left from the first round would end the wait below before this round's process has
    // the lock.
    std::filesystem::remove(held);
    const std::size_t before = files_->requests();
    const std::string then = other_installs ? fmt::format("cp {} {}", testing::quote((dir_ / "source.bin").string()),
                                                          testing::quote(installed().string()))
                                            : std::string("true");
    // flock keeps the lock while its command runs: it touches the marker, sleeps a second and then
    // copies the model or does nothing. The copy therefore happens under the lock, and the second
    // of sleep spans many of the fetch's 50 ms polls.
    std::thread other([&] {
      testing::run(fmt::format("flock {} -c {}", testing::quote(lock.string()),
                               testing::quote(fmt::format("touch {}; sleep 1; {}", testing::quote(held.string()), then))));
    });
    // Not an ASSERT: the other thread is joined below whatever came.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(held); }, 10s, "the other process's hold on the lock"));
    const auto result = fetch(files_->base());
    other.join();
    expect_installed(result);
    // After getting the lock the fetch has to look again for an installed model. If it relied on
    // its look from before the wait, the first case would download a file that is already there.
    EXPECT_EQ(files_->requests() - before, other_installs ? 0U : 1U);
  }
}

TEST_F(FetchFromServer, GoesThroughTheProxyTheEnvironmentNames) {
  // The peer plays the proxy: it gets the whole address in the request line.
  setenv("no_proxy", "localhost", 1);
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    // Clears all four names, including the one about to be set, so that a round tests its own
    // variable and nothing left from the round before.
    for (const char* other : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(other);
    setenv(variable, files_->base().c_str(), 1);
    std::filesystem::remove_all(root());
    const std::size_t before = files_->requests();
    // The .invalid domain is reserved and does not resolve, so a success here can only have come
    // through the proxy.
    expect_installed(fetch("http://models.invalid/repo"));
    ASSERT_EQ(files_->requests(), before + 1);
    EXPECT_EQ(files_->paths().back(), "http://models.invalid/repo/test.bin");
  }
  // The environment belongs to the whole process, so a proxy left set would reach into later
  // tests. SetUp puts no_proxy back.
  for (const char* other : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(other);
}

TEST_F(Fetch, RefusesAServerWhoseCertificateNoPublicAuthoritySigned) {
  ASSERT_TRUE(testing::run(fmt::format(
      "cd {} && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null",
      testing::quote(dir_.path().string()))));
  // A port of our own choosing for openssl: an ephemeral one, freed just before.
  const std::uint16_t port = bm::test::refused_port();
  // The server goes to the background of a subshell, and its process id goes to a file so that it
  // can be stopped later. -WWW serves files relative to the working directory, hence the cd.
  testing::run(fmt::format("cd {} && (openssl s_server -quiet -accept {} -cert cert.pem -key key.pem -WWW "
                           ">/dev/null 2>&1 & echo $! > server.pid)",
                           testing::quote(dir_.path().string()), port));
  const std::string base = fmt::format("https://127.0.0.1:{}", port);
  write_file(dir_ / "test.bin", content_);
  // The peer is up and serves the file to a client that skips the check.
  EXPECT_TRUE(eventually(
      [&] {
        // Without this proof a server that failed to start would also give "could not reach", and
        // the test would pass for the wrong reason. It is an EXPECT, so the kill further down is
        // still reached.
        return testing::capture(fmt::format("cd {} && curl -sk --noproxy '*' {}/test.bin",
                                            testing::quote(dir_.path().string()), base))
                   .size() == kSize;
      },
      10s, "the file from openssl's server"));

  // The stall clock runs through the TLS handshake: on a loaded machine, and more so in an
  // instrumented build, the handshake alone can take longer than the other tests' second.
  timing_.stall_limit = bm::test::scaled(5000ms);
  const auto result = fetch(base);
  // Stopped before the first ASSERT, which could leave the test and the server running.
  testing::run(fmt::format("kill $(cat {})", testing::quote((dir_ / "server.pid").string())));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(fmt::format("could not reach {}/test.bin: ", base)), std::string::npos) << result.error();
  // Tells the refused certificate apart from a refused connection, which has the same "could not
  // reach" beginning.
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST(StatusDisplay, ShowsTheNumberAndTheStandardReason) {
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(503), "503 Service Unavailable");
  EXPECT_EQ(status_display(416), "416 Range Not Satisfiable");
  // 599 has no registered reason, so the number is kept and a placeholder follows it.
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

// The size bound catches a list that was cut short. The names are looked up as plain text, which
// the base64 of a certificate would not show, so the list has to keep its readable labels.
TEST(PublicRoots, TheBuiltInListHoldsTheWellKnownAuthorities) {
  const std::string_view pem = public_roots_pem();
  EXPECT_GT(pem.size(), 100000U);
  for (const char* name : {"ISRG Root X1", "Amazon Root CA 1", "DigiCert Global Root G2"})
    EXPECT_NE(pem.find(name), std::string_view::npos) << name;
}

}  // namespace
}  // namespace speech
