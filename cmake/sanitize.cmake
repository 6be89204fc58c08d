# Sanitizer builds of our own code: BM_SANITIZE=address (AddressSanitizer with
# UndefinedBehaviorSanitizer) or thread (ThreadSanitizer), each in a build folder of its own
# (scripts/test builds both). whisper.cpp, ggml and the system libraries stay uninstrumented.
#
# Every instrumented program carries its own sanitizer options (sanitizers/defaults.cpp): it stops
# at the first report and writes the report into <build>/sanitizer-reports, so that a report from
# a child process whose output a test never shows still fails the run (scripts/test looks there).
include_guard(GLOBAL)

string(TOLOWER "${BM_SANITIZE}" _bm_sanitize)
if(_bm_sanitize MATCHES "^(on|yes|true|1|address)$")
  set(BM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(_bm_sanitize STREQUAL "thread")
  set(BM_SANITIZE_FLAGS -fsanitize=thread)
elseif(_bm_sanitize MATCHES "^(off|no|false|0|)$")
  set(BM_SANITIZE_FLAGS)
else()
  message(FATAL_ERROR "BM_SANITIZE is OFF, address or thread, not '${BM_SANITIZE}'")
endif()

# Instrumented tests run slower; their time limits and their waits (module and end-to-end) grow
# by BM_SANITIZE_SLOWDOWN.
set(BM_SANITIZE_SLOWDOWN 1)
if(BM_SANITIZE_FLAGS)
  set(BM_SANITIZE_SLOWDOWN 3)
  set(BM_SANITIZER_REPORTS "${PROJECT_BINARY_DIR}/sanitizer-reports")
  # Tests run parts of themselves, and the program, as the unprivileged test account.
  file(MAKE_DIRECTORY "${BM_SANITIZER_REPORTS}")
  file(CHMOD "${BM_SANITIZER_REPORTS}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_WRITE GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
  add_library(bm_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizers/defaults.cpp)
  target_compile_definitions(bm_sanitizer_defaults PRIVATE
    BM_SANITIZER_REPORTS="${BM_SANITIZER_REPORTS}"
    BM_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/sanitizers/lsan.supp")
endif()

# Instruments one of our targets; a program also gets the options above.
function(bm_sanitize target)
  if(NOT BM_SANITIZE_FLAGS)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${BM_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  target_link_options(${target} PUBLIC ${BM_SANITIZE_FLAGS})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:bm_sanitizer_defaults>)
  endif()
endfunction()
