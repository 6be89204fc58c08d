# Supervised child processes and the channels between threads and coroutines.
bm_gtest(NAME platform_channel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/channel_test.cpp
  LIBS bm_platform_core TIMEOUT 60 LABELS tsan)

# The one way any process is started; the tool runner of the preparation is built on it too.
add_library(bm_platform_spawn STATIC ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp ${CMAKE_CURRENT_LIST_DIR}/open_files.cpp)
bm_target(bm_platform_spawn)
target_include_directories(bm_platform_spawn PUBLIC ${PROJECT_SOURCE_DIR}/src-desktop/src)
target_link_libraries(bm_platform_spawn PUBLIC Threads::Threads)

add_library(bm_platform_child STATIC ${CMAKE_CURRENT_LIST_DIR}/child.cpp)
bm_target(bm_platform_child)
target_link_libraries(bm_platform_child PUBLIC bm_platform_core bm_platform_spawn)

add_executable(platform_child_owner ${CMAKE_CURRENT_LIST_DIR}/tests/child_owner.cpp)
bm_target(platform_child_owner)
target_link_libraries(platform_child_owner PRIVATE bm_platform_child)

bm_gtest(NAME platform_child_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/child_test.cpp
  LIBS bm_platform_child TIMEOUT 60 LABELS tsan)
target_compile_definitions(platform_child_tests PRIVATE
  BM_CHILD_OWNER="$<TARGET_FILE:platform_child_owner>")
add_dependencies(platform_child_tests platform_child_owner)
