# tabrelay: round trips and throughput through the relay, side by side with
# the same client and server talking directly.
find_package(Boost 1.74 REQUIRED)
add_executable(tabrelay_relay_bench ${CMAKE_CURRENT_LIST_DIR}/tabrelay_relay_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/tabrelay/e2e/harness.cpp)
target_include_directories(tabrelay_relay_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/tabrelay/e2e)
target_link_libraries(tabrelay_relay_bench PRIVATE tw_framing tw_support Boost::headers)
target_compile_definitions(tabrelay_relay_bench PRIVATE TABRELAY_BIN="$<TARGET_FILE:tabrelay>")
# Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
target_compile_options(tabrelay_relay_bench PRIVATE -include utility)
add_dependencies(tabrelay_relay_bench tabrelay)
set_target_properties(tabrelay_relay_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
