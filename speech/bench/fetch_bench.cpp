// Model download throughput and memory: fetch_model against curl on the same file served by
// nginx on 127.0.0.1, and the process's peak memory before and after a large download (it must
// not grow with the file). A benchmark, not a test: run it by hand.
//
//   speech_fetch_bench [MiB]      (default 500)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "speech/fetch.hpp"
#include "speech/tests/support.hpp"
#include "testing/peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ru_maxrss is a high-water mark that never falls, in KiB on Linux, so the difference of two
// readings shows only growth past the earlier peak. RUSAGE_SELF leaves out the curl, openssl and
// nginx child processes.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A file of `mib` MiB of pseudo-random bytes, written in 1 MiB blocks.
void write_payload(const std::filesystem::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes, and so the same digest, for a given size on every run.
  std::mt19937_64 gen(42);
  // 131072 words of 8 bytes are 1048576 bytes, one block of 1 MiB.
  std::vector<std::uint64_t> block(131072);
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  // libcurl inside fetch_model reads this variable too, so a proxy set in the environment does not
  // get between the benchmark and the local server.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  speech::testing::TempDir dir;
  const auto www = dir / "www";
  std::filesystem::create_directories(www);
  write_payload(www / "bench.bin", mib);
  // sha256sum prints 64 hex digits before the file name; fetch_model compares its own lower-case
  // hex digest with them.
  const std::string sha = speech::testing::capture("sha256sum " + speech::testing::quote((www / "bench.bin").string())).substr(0, 64);
  const std::uint64_t size = std::filesystem::file_size(www / "bench.bin");

  const std::uint16_t port = bm::test::refused_port();
  const auto conf = dir / "nginx.conf";
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before nginx starts. With "daemon off" nginx stays the forked child, and its pid can be
  // signalled and waited for below.
  std::ofstream(conf) << fmt::format(
      "daemon off; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 1;\n"
      "events {{}}\nhttp {{ access_log off; sendfile on; client_body_temp_path {0}; proxy_temp_path {0};\n"
      "  fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen 127.0.0.1:{1}; root {2}; }} }}\n",
      dir.path().string(), port, www.string());
  const pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/bench.bin", port);
  // Up to 100 tries with 50 ms pauses, about 5 s of waiting plus the time of the requests.
  for (int i = 0; i < 100 && speech::testing::capture("curl -s -o /dev/null -w '%{http_code}' --noproxy '*' " + url) != "200"; ++i)
    usleep(50000);

  auto start = Clock::now();
  speech::testing::capture("curl -s --noproxy '*' -o " + speech::testing::quote((dir / "curl.bin").string()) + " " + url);
  const double curl_s = seconds_since(start);
  std::filesystem::remove(dir / "curl.bin");

  start = Clock::now();
  // fetch_model hashes the .part file in a separate pass after the download; this time stands in
  // for that pass in the last ratio.
  speech::testing::capture("openssl dgst -sha256 " + speech::testing::quote((www / "bench.bin").string()));
  const double digest_s = seconds_since(start);

  const long rss_before = peak_rss_kib();
  const speech::ModelInfo row{"bench", "Bench", "bench.bin", sha, size};
  start = Clock::now();
  // The root is new, so there is no installed model or .part file to shorten the download.
  const auto result = speech::fetch_model(dir / "root", row, fmt::format("http://127.0.0.1:{}", port),
                                             [](std::uint64_t, std::uint64_t) {});
  const double fetch_s = seconds_since(start);
  const long rss_after = peak_rss_kib();

  // Stopped before the result is looked at, so the failure path leaves no server running either.
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  if (!result) {
    std::fprintf(stderr, "fetch failed: %s\n", result.error().c_str());
    return 1;
  }
  // Decimal megabytes: 500 MiB are 524.288 MB, which in 2 s gives 262 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("file                      %zu MiB\n", mib);
  std::printf("curl                      %.2f s  (%.0f MB/s)\n", curl_s, mb / curl_s);
  std::printf("fetch_model (with digest) %.2f s  (%.0f MB/s)\n", fetch_s, mb / fetch_s);
  std::printf("openssl dgst alone         %.2f s\n", digest_s);
  // With curl at 1 s, fetch_model at 2.5 s and the digest at 1 s, this prints 2.50 and 1.50.
  std::printf("ratio fetch_model / curl  %.2f  (%.2f with the digest time taken off)\n", fetch_s / curl_s,
              (fetch_s - digest_s) / curl_s);
  std::printf("peak RSS                  %ld KiB before, %ld KiB after (+%ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);
  return 0;
}
