# Microphone capture over ALSA.
bm_library(NAME bm_platform_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  INCLUDE ${PROJECT_SOURCE_DIR}/src-desktop/src LIBS bm_base PkgConfig::ALSA fmt::fmt Threads::Threads)
