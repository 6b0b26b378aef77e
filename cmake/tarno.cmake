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
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  # One variable per ENVIRONMENT entry: a ';' inside would split the property list.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ENVIRONMENT "TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "TARNO_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()
# Labels: "tsan" tests also run in the ThreadSanitizer build; "slow" tests are left out of the
# sanitizer build (they run in the optimised build only).

# tarno_subsystem(LIB LIBS deps... TEST_LIBS extra...)
# One static library from every *.cpp in the calling folder, and one test program from every
# tests/*_test.cpp beside it (linked with the library). A test file named *_threads_test.cpp is
# also run in the ThreadSanitizer build; *_slow_test.cpp is left out of the sanitizer build.
function(tarno_subsystem lib)
  cmake_parse_arguments(S "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${S_LIBS})
  else()
    # Nothing built here yet: an empty interface target keeps dependants linking.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${S_LIBS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(labels "")
    if(name MATCHES "_threads_test$")
      list(APPEND labels tsan)
    endif()
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    tarno_test(${name} SOURCES ${t} LIBS ${lib} ${S_TEST_LIBS} LABELS ${labels})
  endforeach()
endfunction()
