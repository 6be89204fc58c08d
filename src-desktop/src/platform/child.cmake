# Supervised child processes and the channels between threads and coroutines.
bm_gtest(NAME platform_channel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/channel_test.cpp
  LIBS bm_platform_core TIMEOUT 60)
