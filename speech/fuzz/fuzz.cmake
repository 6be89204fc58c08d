# libFuzzer targets for the parsers of outside input, under AddressSanitizer and UBSan.
# Built only with -DBM_FUZZ=ON and clang; run them with speech/fuzz/run.sh.
set(BM_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                  -fno-omit-frame-pointer -g -O1)
set(BM_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/base/text.cpp
  ${PROJECT_SOURCE_DIR}/speech/audio.cpp
  ${PROJECT_SOURCE_DIR}/speech/wav.cpp
  ${PROJECT_SOURCE_DIR}/base/http.cpp
  ${PROJECT_SOURCE_DIR}/speech/multipart.cpp
  ${PROJECT_SOURCE_DIR}/speech/route.cpp)
foreach(name read_wav parse_multipart decode_chunked parse_response route)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cpp ${BM_FUZZ_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE ${BM_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${BM_FUZZ_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
endforeach()
