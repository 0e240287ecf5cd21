# Media keys: the tap callback's cost per event, and the delay from an X key
# event to the engine's message (under a private Xvfb).
add_executable(keys_callback_bench ${CMAKE_CURRENT_LIST_DIR}/keys_callback_bench.cpp)
target_link_libraries(keys_callback_bench PRIVATE tunewell_lib benchmark::benchmark)

add_executable(keys_delay_bench ${CMAKE_CURRENT_LIST_DIR}/keys_delay_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/keys/x_session.cpp)
target_include_directories(keys_delay_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/keys)
target_link_libraries(keys_delay_bench PRIVATE tunewell_lib)
set_target_properties(keys_callback_bench keys_delay_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
