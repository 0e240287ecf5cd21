#include "common/x_session.hpp"

#include <cstdlib>
#include <thread>

namespace tw::test {

XSession::XSession() {
  // With -displayfd 1 the server writes its display number to standard
  // output once it accepts clients.
  tw::ProcessOptions options;
  options.grace = std::chrono::seconds(5);
  auto server = tw::Child::start(
      {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      options);
  if (!server) {
    error_ = "Xvfb could not be started: " + server.error();
    return;
  }
  server_ = std::move(*server);
  std::string number;
  if (server_->read_line(number, std::chrono::steady_clock::now() + std::chrono::seconds(20)) !=
          tw::Child::Read::Line ||
      number.empty()) {
    error_ = "Xvfb did not report its display";
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

XSession::~XSession() = default;  // the server is stopped with its Child

FocusWindow::FocusWindow() {
  conn_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  xcb_window_t window = xcb_generate_id(conn_);
  uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(conn_, window);
  // Focus only a window the server has mapped.
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

FocusWindow::~FocusWindow() {
  xcb_disconnect(conn_);
}

std::pair<int, int> FocusWindow::keys() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
    int type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) ++presses_;
    if (type == XCB_KEY_RELEASE) ++releases_;
    free(event);
  }
  return {presses_, releases_};
}

std::pair<int, int> FocusWindow::keys_after_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return keys();
}

bool XSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  tw::ProcessOptions options;
  options.deadline = std::chrono::seconds(10);
  auto run = tw::run_process(argv, options);
  return run && run->status.success();
}

}  // namespace tw::test
