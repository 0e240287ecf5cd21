# The Linux workspace: desktop entries (GLib), icons (GTK icon theme and
# gdk-pixbuf) and the active window (XCB).
pkg_check_modules(TW_WORKSPACE REQUIRED IMPORTED_TARGET gtk+-3.0 xcb)
target_link_libraries(tunewell_lib PUBLIC PkgConfig::TW_WORKSPACE)
