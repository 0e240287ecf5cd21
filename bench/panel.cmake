# The mixer panel: a click on the tray icon to the panel drawn (run by
# tests/e2e/app_measure.sh under a private desktop).
add_executable(panel_timer ${CMAKE_CURRENT_LIST_DIR}/panel_timer.cpp)
target_link_libraries(panel_timer PRIVATE X11 Xtst)
set_target_properties(panel_timer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
