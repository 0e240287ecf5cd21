# The replays of the fuzz targets, part of the unit tests: every seed in
# fuzz/corpus/<name>/ and every reproducer in fuzz/regressions/<name>/ runs
# once through the target's entry point (under ASan and UBSan in the
# sanitizer build).
set(fuzz_libs_json tw_support)
set(fuzz_libs_record tunewell_engine tw_shell)
set(fuzz_libs_framing tw_framing)
set(fuzz_libs_kestrine kestrine_core)
set(fuzz_libs_tabrelay_config tabrelay_core)
set(fuzz_libs_tab_frame tunewell_browser_tabs)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

foreach(name ${fuzz_names})
  add_executable(${name}_replay ${name}.cpp fail.cpp replay.cpp)
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name}_replay PRIVATE ${fuzz_libs_${name}} tw_warnings)
  add_test(NAME fuzz_replay_${name}
    COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
            ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS unit)
  add_dependencies(unit-tests ${name}_replay)
endforeach()
