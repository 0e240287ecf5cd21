# tunewell exports the responsible-process function so that it is found by
# name at run time.
target_link_options(tunewell_lib INTERFACE
  -Wl,--undefined=responsibility_get_pid_responsible_for_pid
  -Wl,--export-dynamic-symbol=responsibility_get_pid_responsible_for_pid)
target_link_libraries(tunewell_lib PUBLIC ${CMAKE_DL_LIBS})
