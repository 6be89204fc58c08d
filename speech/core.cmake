# Audio primitives, voice activity, WAV, the request routing and the local speech-to-text server.
bm_library(NAME bm_speech_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vad.cpp
          ${CMAKE_CURRENT_LIST_DIR}/wav.cpp
          ${CMAKE_CURRENT_LIST_DIR}/log.cpp
          ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp
          ${CMAKE_CURRENT_LIST_DIR}/route.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  INCLUDE ${PROJECT_SOURCE_DIR}
  LIBS bm_base bm_base_net bm_asio fmt::fmt nlohmann_json::nlohmann_json)

# Helpers the tests share: temporary folders, child commands, speech and WAV files made by
# espeak-ng and sox.
bm_library(NAME bm_speech_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/server_support.cpp
  LIBS bm_speech_core bm_test_support GTest::gtest)

bm_gtest(NAME speech_audio_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/vad_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/wav_test.cpp
  LIBS bm_speech_test_support TIMEOUT 120 LABELS speech)

bm_gtest(NAME speech_http_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/route_test.cpp
  LIBS bm_speech_core TIMEOUT 60 LABELS speech)

# The server within a lowered open-files limit, as a program of its own.
add_executable(speech_server_child ${CMAKE_CURRENT_LIST_DIR}/tests/server_child.cpp)
bm_target(speech_server_child)
target_link_libraries(speech_server_child PRIVATE bm_speech_test_support)

bm_gtest(NAME speech_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/browser_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/descriptor_test.cpp
  LIBS bm_speech_test_support TIMEOUT 120 LABELS speech tsan)
target_compile_definitions(speech_server_tests PRIVATE BM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  BM_SERVER_CHILD="$<TARGET_FILE:speech_server_child>")
add_dependencies(speech_server_tests speech_server_child)

if(BM_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake)
endif()

# Benchmarks (not tests): build speech_audio_bench and run it by hand.
if(benchmark_FOUND)
  add_executable(speech_audio_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/audio_bench.cpp)
  bm_target(speech_audio_bench)
  target_link_libraries(speech_audio_bench PRIVATE bm_speech_core benchmark::benchmark)
endif()
