/*
 * Gives tests a private X server, a way to press keys on it and a window that counts what arrives.
 * XSession starts Xvfb, reads the display number the server chose and puts it into DISPLAY,
 * through which xdotool and later xcb connections find it. A session must therefore exist before a
 * FocusWindow is made. Keys travel through the server asynchronously, so tests poll the window's
 * counts, usually inside wait_until.
 */
#include "x_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/process.hpp"

namespace tw::test {

bool run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  tw::ProcessOptions options;
  options.deadline = limit;
  auto done = tw::run_process(argv, options);
  return done && done->status.success();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so it runs at least once and returns
  // without a sleep if it already holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

XSession::XSession() {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The server writes its display number to this descriptor once it accepts
  // clients.
  tw::ProcessOptions options;
  // The child must inherit the write end under the same number, because that number is passed to
  // it as text.
  options.keep_fds = {fds[1]};
  options.discard_output = true;
  const std::string fd = std::to_string(fds[1]);
  auto server = tw::Child::start(
      {"Xvfb", "-displayfd", fd, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      options);
  // With this copy left open the pipe would never report end of file, and an early exit of Xvfb
  // would cost the full 20 seconds.
  close(fds[1]);
  if (!server) {
    error_ = "Xvfb could not be started: " + server.error();
    close(fds[0]);
    return;
  }
  server_ = std::move(*server);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms so that the deadline is checked again even when the server stays
    // silent.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, got);
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not report its display";
    return;
  }
  // A report of "42\n" becomes ":42".
  display_ = ":" + number.substr(0, number.find('\n'));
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
  // Waits again so that the focus is set before the constructor returns. xdotool is a different
  // client, and its keys could otherwise get there first.
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

FocusWindow::~FocusWindow() {
  xcb_disconnect(conn_);
}

// Drains the queued events into running totals, so the result covers the window's whole life, not
// the time since the last call.
std::pair<int, int> FocusWindow::keys() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
    // The top bit marks events made by another client with SendEvent; masking it off counts those
    // too, so 0x82 is read as 2, a key press.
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

// Success means that xdotool ended well, not that the key has reached a window or a tap, so
// callers still have to wait for the effect.
bool XSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, std::chrono::seconds(10));
}

}  // namespace tw::test
