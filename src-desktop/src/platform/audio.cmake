# Microphone capture over ALSA.
add_library(bm_platform_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/audio.cpp)
bm_target(bm_platform_audio)
target_include_directories(bm_platform_audio PUBLIC ${PROJECT_SOURCE_DIR}/src-desktop/src)
target_link_libraries(bm_platform_audio PUBLIC bm_base PkgConfig::ALSA fmt::fmt Threads::Threads)
