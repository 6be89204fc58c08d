# Dependencies found once for the whole tree, and the helpers every folder uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
include(GoogleTest)

include(${CMAKE_CURRENT_LIST_DIR}/sanitize.cmake)

# Asio is compiled once (it costs ~30 s per translation unit otherwise).
add_library(bm_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
# Asio decides between aligned_alloc/free and operator new/delete from a macro of the standard
# library's configuration header, which is only defined once some standard header was included:
# a translation unit that includes Asio first (this library's own) then frees with operator
# delete what another allocated with aligned_alloc. Decided once here for every unit instead.
target_compile_definitions(bm_asio PUBLIC ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED
                           ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(bm_asio PUBLIC Threads::Threads)
# Asio's scheduler is where our threads meet: ThreadSanitizer must see its atomics.
bm_sanitize(bm_asio)

# Warnings for our own targets (third-party code keeps its own flags).
function(bm_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                         -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                         -Wpedantic -Wconversion -Wno-sign-conversion -Wimplicit-fallthrough
                         # g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch
                         -Wno-mismatched-new-delete
                         # Our copies of library inlines (shared_ptr's, say) stay ours: exported,
                         # they would stand in for WebKitGTK's own, compiled apart from them.
                         -fvisibility-inlines-hidden)
  bm_sanitize(${target})
endfunction()

# A GoogleTest executable, registered with CTest test by test.
#   bm_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT s] [LABELS l])
function(bm_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${BM_SANITIZE_SLOWDOWN}")
  add_executable(${T_NAME} ${T_SOURCES})
  bm_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} bm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # NO_PRETTY_VALUES: parameterised tests are named by their generator; without it CMake 3.25
  # keeps gtest's "# GetParam() = <bytes>" comment in the test's name.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
