// Holds a passive grab of XF86AudioPlay on the root window, as another media
// key daemon would, until it is ended. Prints "held" once the grab is in place.
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/key_tap_event.hpp"
#include "platform/linux/x11_keys_common.hpp"

int main() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "grab_holder: no display\n");
    return 1;
  }
  namespace x11 = tw::platform::x11;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  xcb_keycode_t play =
      x11::KeyboardMap(conn).keycode_of(x11::keysym_of_media_key(tw::platform::kKeyPlay));
  xcb_generic_error_t* error = xcb_request_check(
      conn, xcb_grab_key_checked(conn, 0, root, 0, play, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  if (play == 0 || error) {
    std::fprintf(stderr, "grab_holder: the key could not be grabbed\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  pause();  // until a signal ends the process
  return 0;
}
