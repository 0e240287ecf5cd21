# The app library is built on the shell facility.
target_link_libraries(tunewell_lib PUBLIC tw_shell)
