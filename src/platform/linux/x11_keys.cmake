# X11 key tap backend: XCB with the XKB and XTest extensions. XCB rather than
# Xlib: its checked requests report a refused grab without Xlib's process-wide
# error handler (which GTK owns), and a lost server is an error value, not an exit.
pkg_check_modules(TW_X11_KEYS REQUIRED IMPORTED_TARGET xcb xcb-xkb xcb-xtest)
target_link_libraries(tunewell_lib PUBLIC PkgConfig::TW_X11_KEYS)
