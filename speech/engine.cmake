# Speech models, the whisper.cpp engine and the model download.
include(${PROJECT_SOURCE_DIR}/cmake/whisper.cmake)

# The built-in root authorities for model downloads, compiled into the library.
set(_bm_roots_pem ${CMAKE_CURRENT_LIST_DIR}/data/public-roots.pem)
set(_bm_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/public_roots.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bm_roots_pem})
file(READ ${_bm_roots_pem} BM_PUBLIC_ROOTS)
file(CONFIGURE OUTPUT ${_bm_roots_cpp} @ONLY CONTENT [=[
#include "speech/fetch.hpp"

namespace speech {
std::string_view public_roots_pem() {
  static constexpr std::string_view kRoots = R"pem(@BM_PUBLIC_ROOTS@)pem";
  return kRoots;
}
}  // namespace speech
]=])

bm_library(NAME bm_speech_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_file.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
          ${CMAKE_CURRENT_LIST_DIR}/models.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fetch.cpp
          ${_bm_roots_cpp}
  INCLUDE ${PROJECT_SOURCE_DIR}
  LIBS bm_speech_core fmt::fmt
  PRIVATE_LIBS whisper ggml CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

# The tiny model generator: a library for tests and a program for end-to-end tests and benchmarks.
bm_library(NAME bm_tiny_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/tiny_model.cpp INCLUDE ${PROJECT_SOURCE_DIR}
  LIBS bm_speech_engine PRIVATE_LIBS ggml fmt::fmt)

add_executable(make-tiny-model ${CMAKE_CURRENT_LIST_DIR}/tools/make_tiny_model.cpp)
bm_target(make-tiny-model)
target_link_libraries(make-tiny-model PRIVATE bm_tiny_model)

# Loads a model and transcribes once; the engine tests run it on emulated older processors.
add_executable(speech_engine_probe ${CMAKE_CURRENT_LIST_DIR}/tests/engine_probe.cpp)
bm_target(speech_engine_probe)
target_link_libraries(speech_engine_probe PRIVATE bm_speech_engine)

bm_gtest(NAME speech_engine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test.cpp
  LIBS bm_tiny_model bm_speech_test_support ggml fmt::fmt
  TIMEOUT 300)
target_compile_definitions(speech_engine_tests PRIVATE
  BM_ENGINE_PROBE="$<TARGET_FILE:speech_engine_probe>")
add_dependencies(speech_engine_tests speech_engine_probe)

bm_gtest(NAME speech_models_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/models_test.cpp
  LIBS bm_speech_engine bm_speech_test_support
  TIMEOUT 60)

bm_gtest(NAME speech_fetch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fetch_test.cpp
  LIBS bm_speech_engine bm_speech_test_support
  TIMEOUT 180 LABELS tsan)

# Benchmark (not a test): download throughput against curl and peak memory, by hand.
add_executable(speech_fetch_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/fetch_bench.cpp)
bm_target(speech_fetch_bench)
target_link_libraries(speech_fetch_bench PRIVATE bm_speech_engine bm_speech_test_support bm_test_support)

# A libFuzzer target for damaged model files (with -DBM_FUZZ=ON and clang):
#   build/speech/fuzz_model_file -max_total_time=300
if(BM_FUZZ)
  add_executable(fuzz_model_file ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_model_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_file.cpp ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${PROJECT_SOURCE_DIR}/base/text.cpp ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/tiny_model.cpp)
  target_include_directories(fuzz_model_file PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_model_file PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  target_link_options(fuzz_model_file PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_model_file PRIVATE whisper ggml fmt::fmt)
endif()

# Benchmark (not a test): the engine's speed on this processor, for comparing builds of
# whisper.cpp's CPU code (speech/bench/engine.sh).
add_executable(speech_engine_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/engine_bench.cpp)
bm_target(speech_engine_bench)
target_link_libraries(speech_engine_bench PRIVATE bm_tiny_model bm_speech_engine bm_speech_test_support)

# The speech-to-text server through the real engine.
bm_gtest(NAME speech_server_engine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_engine_test.cpp
  LIBS bm_tiny_model bm_speech_engine bm_speech_test_support
  TIMEOUT 300
  LABELS speech tsan)
add_executable(speech_server_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/server_bench.cpp)
bm_target(speech_server_bench)
target_link_libraries(speech_server_bench PRIVATE bm_tiny_model bm_speech_engine bm_speech_test_support)
