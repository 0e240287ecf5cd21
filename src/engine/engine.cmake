# The now-playing engine: GLib for Unicode case mapping, libpng to encode
# icons and artwork (decoding and scaling come from the stb headers).
pkg_check_modules(TW_ENGINE_DEPS REQUIRED IMPORTED_TARGET glib-2.0 libpng)
target_link_libraries(tunewell_lib PUBLIC PkgConfig::TW_ENGINE_DEPS)
# Third-party code: its own warnings are not ours to fix.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stb.cpp PROPERTIES COMPILE_OPTIONS "-w")
