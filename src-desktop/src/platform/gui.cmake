# The web-view application framework over GTK 3 and WebKitGTK 4.1: the application object,
# windows, the script bridge with capabilities, the embedded-asset scheme with its CSP, dialogs,
# notifications and the system opener.
set(_bm_gui_sources app.cpp window.cpp bridge.cpp invoke.cpp capability.cpp csp.cpp assets.cpp
    scheme.cpp dialog.cpp notify.cpp opener.cpp)
set(_bm_gui_present)
foreach(_src IN LISTS _bm_gui_sources)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    list(APPEND _bm_gui_present ${_src})
  endif()
endforeach()
add_library(bm_platform_gui STATIC ${_bm_gui_present})
bm_target(bm_platform_gui)
target_link_libraries(bm_platform_gui PUBLIC bm_platform_core nlohmann_json::nlohmann_json
                      PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBNOTIFY PkgConfig::BROTLI
                      OpenSSL::Crypto)

# Tests without a display.
bm_gtest(NAME platform_gui_unit_tests
  SOURCES tests/capability_test.cpp tests/csp_test.cpp tests/invoke_test.cpp
  LIBS bm_platform_gui
  TIMEOUT 60)
