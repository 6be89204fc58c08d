# The stand-in console's own tests (node's built-in test runner; no packages to download).
foreach(name admin migrate web worker)
  add_test(NAME console_${name}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-tests.sh ${CMAKE_CURRENT_LIST_DIR}/${name}.test.js)
  set_tests_properties(console_${name} PROPERTIES
    ENVIRONMENT "BM_CONSOLE_RUNTIME=${BM_CONSOLE_RUNTIME};no_proxy=127.0.0.1,localhost"
    TIMEOUT 300 LABELS console)
endforeach()
