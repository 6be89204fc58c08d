// Opens the microphone once, as a session's capture thread does, and prints the start message
// ("started", or the MicError as "{code}: {message}"). For tests that run it as another user.
#include <cstdio>
#include <thread>

#include "dictation/capture.hpp"

int main() {
  using namespace bm::dictation;
  auto [audio_sender, audio] = make_audio_channel();
  auto [start_sender, start] = bm::platform::make_oneshot<CaptureStart>();
  auto [stop_sender, stop] = bm::platform::make_oneshot<StopMessage>();
  std::thread thread(run_capture, std::move(start_sender), std::move(audio_sender), std::move(stop));
  const auto started = start.wait_for(std::chrono::seconds(30));
  std::printf("%s\n", !started ? "no start message" : !*started ? started->error().text().c_str() : "started");
  stop_sender.send(StopMessage{});
  thread.join();
  return 0;
}
