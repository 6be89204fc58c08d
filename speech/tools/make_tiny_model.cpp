// make-tiny-model OUT [SIZE]: writes a tiny whisper model to OUT, padded to SIZE bytes when
// given (for example a model table row's size, so that the application counts it as installed).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "speech/tools/tiny_model.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT [SIZE]\n", argv[0]);
    return 2;
  }
  speech::tools::TinyModelOptions options;
  if (argc == 3) {
    char* end = nullptr;
    options.exact_size = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') {
      std::fprintf(stderr, "%s: SIZE must be a number of bytes\n", argv[0]);
      return 2;
    }
  }
  if (const auto written = speech::tools::write_tiny_model(argv[1], options); !written) {
    std::fprintf(stderr, "%s: %s\n", argv[0], written.error().c_str());
    return 1;
  }
  return 0;
}
