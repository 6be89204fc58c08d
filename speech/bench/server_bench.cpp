// The server's overhead on one transcription: a 10 s WAV through HTTP against the same file
// transcribed by a direct engine call, and against whisper.cpp's own whisper-cli on the same
// file and model with the same settings.
//   speech_server_bench [--model FILE] [--runs N] [--whisper-cli PATH]
// Without --model a tiny generated model is used (random weights: the timings then measure the
// engine path, not a real model's accuracy).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "speech/engine.hpp"
#include "speech/server.hpp"
#include "speech/tests/server_support.hpp"
#include "speech/tests/support.hpp"
#include "speech/tools/tiny_model.hpp"
#include "speech/wav.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using speech::testing::quote;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One upload over a plain socket, read to the end; the answer's first line.
std::string upload(std::uint16_t port, const std::string& wav) {
  const std::string form = "--BENCH\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--BENCH\r\nContent-Disposition: form-data; "
                           "name=\"language\"\r\n\r\nen\r\n--BENCH--\r\n";
  const std::string request = fmt::format(
      "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=BENCH\r\nContent-Length: {}\r\n\r\n{}", form.size(), form);
  std::string answer;
  const int fd = speech::testing::connect_loopback(port);
  if (fd < 0) return answer;
  speech::testing::send_all(fd, request);
  char buffer[65536];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model;
  std::string whisper_cli;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") model = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--whisper-cli") whisper_cli = argv[i + 1];
  }
  speech::testing::TempDir dir;
  if (model.empty()) {
    model = dir / "tiny.bin";
    if (const auto written = speech::tools::write_tiny_model(model); !written) {
      fmt::print(stderr, "cannot write the tiny model: {}\n", written.error());
      return 1;
    }
  }
  // Ten seconds of speech at 16 kHz mono, 16-bit.
  const auto spoken = dir / "spoken.wav";
  const auto wav_path = dir / "ten.wav";
  if (!speech::testing::speak(spoken, "Please open the quarterly report. The weather is lovely this afternoon. "
                                         "Send the results to the whole team before the meeting on Friday.") ||
      !speech::testing::run(fmt::format("sox {} -r 16000 -c 1 -b 16 {} pad 0 5 trim 0 10", quote(spoken.string()),
                                           quote(wav_path.string())))) {
    return 1;
  }
  const std::string wav = speech::testing::read_file(wav_path);

  const auto loaded = speech::load_whisper(model);
  if (!loaded) {
    fmt::print(stderr, "cannot load {}: {}\n", model.string(), loaded.error());
    return 1;
  }
  const std::shared_ptr<const speech::Transcriber> engine = *loaded;
  const std::optional<std::string> english = "en";

  std::vector<double> direct;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(time_ms([&] {
      auto audio = speech::read_wav(wav);
      (void)engine->transcribe(audio.value().samples, english);
    }));
  }

  // The server's own share of a request is its round trip less the engine's time inside it,
  // which is exact even when the engine's decoding time varies from run to run (as a model of
  // random weights makes it do).
  speech::testing::ServerHarness harness;
  std::atomic<double> engine_ms{0.0};
  const auto port = harness.start([engine, &engine_ms](std::span<const float> samples,
                                                       const std::optional<std::string>& language) {
    base::Result<std::string> result = base::Failure{"not run"};
    engine_ms = time_ms([&] { result = engine->transcribe(samples, language); });
    return result;
  });
  std::vector<double> http;
  std::vector<double> overhead;
  std::vector<double> share;
  for (int i = 0; i < runs; ++i) {
    std::string status;
    http.push_back(time_ms([&] { status = upload(port, wav); }));
    if (status != "HTTP/1.1 200 OK") {
      fmt::print(stderr, "upload answered {}\n", status);
      return 1;
    }
    overhead.push_back(http.back() - engine_ms);
    share.push_back(100.0 * (http.back() - engine_ms) / engine_ms);
  }

  const double d = median(direct);
  const double h = median(http);
  fmt::print("model {}\n", model.filename().string());
  fmt::print("direct engine call   median {:9.2f} ms over {} runs (WAV reading included)\n", d, runs);
  fmt::print("through HTTP         median {:9.2f} ms   ratio to direct {:.3f}\n", h, h / d);
  fmt::print("server's own share   median {:9.2f} ms   {:.3f} % of the engine's time in the same request\n",
             median(overhead), median(share));

  if (!whisper_cli.empty()) {
    std::vector<double> cli;
    const std::string command = fmt::format("{} -m {} -f {} -t {} -ng -nfa -bo 1 -bs 1 -l en -nt -np >/dev/null 2>&1",
                                            quote(whisper_cli), quote(model.string()), quote(wav_path.string()),
                                            speech::transcription_threads());
    for (int i = 0; i < runs; ++i) cli.push_back(time_ms([&] { (void)std::system(command.c_str()); }));
    const double c = median(cli);
    fmt::print("whisper-cli process  median {:9.2f} ms   ratio of HTTP to it {:.3f} (its time includes loading the model)\n",
               c, h / c);
  } else {
    fmt::print("whisper-cli: not measured (pass --whisper-cli PATH, the build's whisper-cli target)\n");
  }
  return 0;
}
