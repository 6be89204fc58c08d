// A real browser against the speech-to-text service: headless Chromium on a page of another
// local port posts a WAV to it, as any web page the user visits could, and is refused; the
// official openai client, a program that calls the service by address, still transcribes.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/tests/openai_client.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "testing/eventually.hpp"
#include "testing/peer.hpp"

namespace speech {
namespace {

using namespace std::chrono_literals;
using testing::quote;

// A program in a process group of its own, its output in a file; the group is killed at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Whether the page server's log shows every one of `lines`.
bool reported(const std::filesystem::path& log, const std::vector<std::string>& lines) {
  const std::string text = testing::read_file(log);
  bool all = true;
  for (const auto& line : lines) all = all && text.find(line) != std::string::npos;
  return all;
}

TEST(SttServerAndBrowsers, APageOfAnotherSiteIsRefusedAndTheOpenAiClientIsServed) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(testing::kOpenAiClientModules / "openai" / "package.json"))
      << "the openai npm package is missing: run scripts/setup";

  std::atomic<int> transcribed{0};
  testing::ServerHarness harness;
  const auto port = harness.start([&](std::span<const float> samples, const std::optional<std::string>&) {
    ++transcribed;
    return base::Result<std::string>(fmt::format("{} samples", samples.size()));
  });

  testing::TempDir dir;
  std::filesystem::create_directory(dir / "site");
  std::filesystem::copy_file(BM_SOURCE_DIR "/speech/tests/cross_site_page.html", dir / "site" / "index.html");
  const auto site_port = bm::test::refused_port();
  const auto site_log = dir / "site.log";
  const Child site({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                    (dir / "site").string(), std::to_string(site_port)},
                   site_log);
  ASSERT_TRUE(bm::test::eventually(
      [&] {
        return !testing::capture(fmt::format("curl -s --noproxy '*' http://127.0.0.1:{}/index.html", site_port))
                    .empty();
      },
      10s, "the page server's start"));

  std::vector<std::string> browser = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + (dir / "profile").string()};
  if (geteuid() == 0) browser.push_back("--no-sandbox");  // Chromium's sandbox refuses root
  browser.push_back(fmt::format("http://127.0.0.1:{}/index.html#http://127.0.0.1:{}/v1/audio/transcriptions",
                                site_port, port));
  {
    const Child chromium(browser, dir / "chromium.log");
    // The page learns only that each post was answered, not how; the engine shows it was not served.
    EXPECT_TRUE(bm::test::eventually(
        [&] { return reported(site_log, {"GET /report?fetch=answered", "GET /report?form=answered"}); }, 60s,
        "both reports of the page"))
        << testing::read_file(site_log) << testing::read_file(dir / "chromium.log");
  }
  EXPECT_EQ(transcribed.load(), 0);

  const auto wav = dir / "tone.wav";
  ASSERT_TRUE(testing::run("sox -n -r 16000 -c 1 -b 16 " + quote(wav.string()) + " synth 1 sine 300 2>/dev/null"));
  const auto answer = testing::run_openai_client(port, wav, "en");
  EXPECT_EQ(answer["text"], "16000 samples") << answer.dump();
  EXPECT_EQ(transcribed.load(), 1);
}

}  // namespace
}  // namespace speech
