tw_benchmark(engine_now_playing_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_now_playing.cpp
  LIBS tunewell_lib)
target_include_directories(engine_now_playing_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
