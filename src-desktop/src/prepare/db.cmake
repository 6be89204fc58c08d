# The private cluster, the PostgreSQL tool runners and the schema step (part of bm_prepare).
target_sources(bm_prepare PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
)

include(${CMAKE_CURRENT_LIST_DIR}/tests/db_tests.cmake)
