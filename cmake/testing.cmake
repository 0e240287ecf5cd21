enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# Unit tests: one executable per unit, label `unit`, all reachable from the
# `unit-tests` target (the sanitizer build builds only that).
add_custom_target(unit-tests)

function(tw_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  add_dependencies(unit-tests ${name})
endfunction()
