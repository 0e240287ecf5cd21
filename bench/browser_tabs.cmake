tw_benchmark(browser_tabs_request_bench
  SOURCES browser_tabs_request_bench.cpp
  LIBS tunewell_lib)
target_include_directories(browser_tabs_request_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/browser_tabs)
