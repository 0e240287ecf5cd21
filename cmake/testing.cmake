enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# Unit tests: one executable per unit, label `unit`, all reachable from the
# `unit-tests` target (the sanitizer build builds only that).
add_custom_target(unit-tests)
# Tests that run threads carry a label with "threads" in it and are
# reachable from `thread-tests` (the ThreadSanitizer build builds only that).
add_custom_target(thread-tests)

function(tw_unit_test name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tw_warnings GTest::gtest GTest::gmock
                        GTest::gtest_main)
  # One label: a list does not survive test discovery's PROPERTIES, and
  # ctest -L takes a regular expression, so `-L unit` and `-L threads` both
  # find "unit-threads".
  set(label unit)
  if(ARG_THREADS)
    set(label unit-threads)
    add_dependencies(thread-tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  add_dependencies(unit-tests ${name})
endfunction()

# A test program that ctest runs as one e2e test (or that e2e scripts run):
# tw_test_program(NAME SOURCES s... LIBS l... [MAIN]) builds build/tests/NAME;
# MAIN links GoogleTest's main.
# A test that runs the program itself (add_test with the target's name, or
# test discovery) runs it under tests/e2e/netns.sh: a network, a process
# tree and a home of its own, so that ctest runs such tests side by side.
set(TW_ISOLATED ${CMAKE_SOURCE_DIR}/tests/e2e/netns.sh)
function(tw_test_program name)
  cmake_parse_arguments(ARG "MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           CROSSCOMPILING_EMULATOR ${TW_ISOLATED})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tw_warnings)
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  endif()
endfunction()

# The long end-to-end tests carry a COST, about their seconds on eight busy
# cores: ctest -j starts the costliest first, and a fresh build has no
# timings of its own yet (ctest learns them in Testing/Temporary).

# An end-to-end test in a desktop session of its own: tests/e2e/app_session.sh
# under netns.sh (display, bus, home and network of its own), with trayer as
# tray host with TRAY, ended after SESSION_TIMEOUT seconds (the script's
# default without it), its logs and screenshots in e2e-artifacts/<name>.
# COMMAND is what runs in the session.
function(tw_app_session_test name)
  cmake_parse_arguments(ARG "TRAY" "SESSION_TIMEOUT;TIMEOUT;COST" "COMMAND" ${ARGN})
  set(session ${CMAKE_SOURCE_DIR}/tests/e2e/app_session.sh)
  if(ARG_TRAY)
    list(APPEND session --tray)
  endif()
  if(ARG_SESSION_TIMEOUT)
    list(APPEND session --timeout ${ARG_SESSION_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${TW_ISOLATED} ${session}
    --artifacts ${CMAKE_BINARY_DIR}/e2e-artifacts/${name} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()
