#include "common/x_session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

namespace tw::test {

namespace {

// Claims a display number in 300-899 with flock on a file of our own; the
// descriptor holds the claim. Tests run in PID namespaces of their own,
// where Xvfb cannot tell another namespace's live lock file from a stale
// one, so a number it picks itself may be another test's.
std::optional<std::pair<int, int>> claim_display() {
  for (int n = 300; n <= 899; ++n) {
    const std::string path = "/tmp/.tw-display-" + std::to_string(n) + ".lock";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return std::pair{n, fd};
    close(fd);
  }
  return std::nullopt;
}

}  // namespace

XSession::XSession() {
  const auto claimed = claim_display();
  if (!claimed) {
    error_ = "no free display in 300-899";
    return;
  }
  const auto [number, claim] = *claimed;
  claim_ = claim;
  // An X lock file or socket left in the claimed range is stale.
  const std::string name = std::to_string(number);
  unlink(("/tmp/.X" + name + "-lock").c_str());
  unlink(("/tmp/.X11-unix/X" + name).c_str());
  // With -displayfd 1 the server writes its display number to standard
  // output once it accepts clients.
  tw::ProcessOptions options;
  options.grace = std::chrono::seconds(5);
  auto server = tw::Child::start({"Xvfb", ":" + name, "-displayfd", "1", "-noreset", "-nolisten",
                                  "tcp", "-screen", "0", "640x480x24"},
                                 options);
  if (!server) {
    error_ = "Xvfb could not be started: " + server.error();
    return;
  }
  server_ = std::move(*server);
  std::string reported;
  if (server_->read_line(reported, std::chrono::steady_clock::now() + std::chrono::seconds(20)) !=
          tw::Child::Read::Line ||
      reported != name) {
    error_ = "Xvfb did not report its display";
    return;
  }
  display_ = ":" + name;
  setenv("DISPLAY", display_.c_str(), 1);
}

XSession::~XSession() {
  server_.reset();  // stopped and reaped before the number is free again
  if (claim_ >= 0) close(claim_);
}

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
