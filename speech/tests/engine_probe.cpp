// engine-probe MODEL: loads MODEL and transcribes a second of a tone. Prints "transcribed: TEXT"
// or "refused: ERROR", and exits 0 either way: that the line is printed at all shows that the
// process lived through the attempt. The engine test runs it on emulated older processors.
#include <cmath>
#include <cstdio>
#include <vector>

#include "speech/engine.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  const auto loaded = speech::load_whisper(argv[1]);
  if (!loaded) {
    std::printf("refused: %s\n", loaded.error().c_str());
    return 0;
  }
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3F * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
  const auto result = (*loaded)->transcribe(samples, "en");
  std::printf("transcribed: %s\n", result ? result->c_str() : result.error().c_str());
  return 0;
}
