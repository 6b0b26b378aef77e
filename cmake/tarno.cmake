# tarno_test(NAME SOURCES... LIBS libs... [LABELS tsan|slow...] [TIMEOUT s]): one GoogleTest executable, its cases registered with CTest.
# Tests find the shared corpus and the project root through TARNO_SOURCE_DIR.
function(tarno_test name)
  if(NOT TARNO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarno_test_support GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARNO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
# Labels: "tsan" tests also run in the ThreadSanitizer build; "slow" tests are left out of the
# sanitizer build (they run in the optimised build only).
