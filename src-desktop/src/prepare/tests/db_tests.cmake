# Tests of the private cluster, the tool runners and the schema step.
bm_gtest(NAME prepare_db_runner_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_runner_test.cpp
  LIBS bm_prepare TIMEOUT 60)
bm_gtest(NAME prepare_db_plan_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_plan_test.cpp
  LIBS bm_prepare TIMEOUT 60)
bm_gtest(NAME prepare_schema_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
  LIBS bm_prepare TIMEOUT 60)

# Against the machine's PostgreSQL, as the unprivileged account, on the fixed ports 5433-5482
# (hence the lock), with the stand-in console's administration tool.
add_executable(prepare_db_cluster_tests ${CMAKE_CURRENT_LIST_DIR}/db_cluster_test.cpp)
bm_target(prepare_db_cluster_tests)
target_link_libraries(prepare_db_cluster_tests PRIVATE bm_prepare bm_console_ticket OpenSSL::Crypto bm_test_support GTest::gtest
                      GTest::gtest_main)
target_compile_definitions(prepare_db_cluster_tests PRIVATE
  BM_STANDIN_RUNTIME="${CMAKE_BINARY_DIR}/console/runtime")
add_dependencies(prepare_db_cluster_tests console_runtime)
gtest_discover_tests(prepare_db_cluster_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK pg_ports LABELS postgres)

# The driver of scripts/bench/db_cluster.sh (a benchmark, not a test).
add_executable(prepare_db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
bm_target(prepare_db_bench)
target_link_libraries(prepare_db_bench PRIVATE bm_prepare)
