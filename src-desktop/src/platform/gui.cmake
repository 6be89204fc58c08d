# The web-view application framework over GTK 3 and WebKitGTK 4.1: the application object,
# windows, the script bridge with capabilities, the embedded-asset scheme with its CSP, dialogs,
# notifications and the system opener.
set(_bm_gui_sources app.cpp window.cpp bridge.cpp invoke.cpp capability.cpp csp.cpp assets.cpp
    scheme.cpp dialog.cpp notify.cpp opener.cpp tray.cpp)
add_library(bm_platform_gui STATIC ${_bm_gui_sources})
bm_target(bm_platform_gui)
target_link_libraries(bm_platform_gui PUBLIC bm_platform_core nlohmann_json::nlohmann_json
                      PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBNOTIFY PkgConfig::BROTLI
                      OpenSSL::Crypto ${CMAKE_DL_LIBS})

# Tests without a display.
bm_gtest(NAME platform_gui_unit_tests
  SOURCES tests/capability_test.cpp tests/csp_test.cpp tests/invoke_test.cpp
  LIBS bm_platform_gui
  TIMEOUT 60)

# Tests with real windows: each test runs in a process of its own with its own X display and
# session bus (tests/gui-session.sh). Registered test by test from the sources, since the tests
# must not be listed or run against whatever display or bus the caller has.
function(bm_gui_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  bm_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} bm_test_support GTest::gtest GTest::gtest_main)
  foreach(_src IN LISTS T_SOURCES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${_src} _text)
    string(REGEX MATCHALL "TEST_?F?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)" _found "${_text}")
    foreach(_hit IN LISTS _found)
      string(REGEX REPLACE "TEST_?F?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)" "\\1.\\2" _test "${_hit}")
      add_test(NAME ${_test}
               COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui-session.sh $<TARGET_FILE:${T_NAME}>
                       --gtest_filter=${_test})
      set_tests_properties(${_test} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS gui)
    endforeach()
  endforeach()
endfunction()

bm_gui_gtest(NAME platform_gui_tests
  SOURCES tests/bridge_test.cpp
  LIBS bm_platform_gui
  TIMEOUT 120)

add_executable(platform_instance_probe tests/instance_probe.cpp)
bm_target(platform_instance_probe)
target_link_libraries(platform_instance_probe PRIVATE bm_platform_gui)
bm_gui_gtest(NAME platform_instance_tests
  SOURCES tests/instance_test.cpp
  LIBS bm_platform_gui
  TIMEOUT 120)
target_compile_definitions(platform_instance_tests PRIVATE
  PROBE_PATH="$<TARGET_FILE:platform_instance_probe>")
add_dependencies(platform_instance_tests platform_instance_probe)
target_compile_definitions(platform_gui_tests PRIVATE
  FAKE_NOTIFICATIONS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_notifications.py")

# Benchmark (not a test): bench/window_bench.sh runs it.
add_executable(platform_window_bench EXCLUDE_FROM_ALL bench/window_bench.cpp)
bm_target(platform_window_bench)
target_link_libraries(platform_window_bench PRIVATE bm_platform_gui)
