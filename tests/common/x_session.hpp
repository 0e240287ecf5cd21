// A private X server for tests: Xvfb on a display number it picks itself, and
// xdotool to type on it. Everything it starts is stopped by its destructor.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace tw::test {

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // False when the server did not come up; `error()` says why.
  bool ok() const { return server_ && !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"; also set as DISPLAY for this process.
  const std::string& display() const { return display_; }

  // Runs xdotool with `args` on this display and waits for it (at most 10 s).
  bool xdotool(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<tw::Child> server_;
  int claim_ = -1;  // holds the display number
  std::string display_;
  std::string error_;
};

// A mapped window with the input focus that counts the key presses and
// releases it gets. Uses the display in DISPLAY.
class FocusWindow {
 public:
  FocusWindow();
  ~FocusWindow();
  FocusWindow(const FocusWindow&) = delete;
  FocusWindow& operator=(const FocusWindow&) = delete;

  // Presses and releases that arrived so far.
  std::pair<int, int> keys();
  // The same after a short wait, for keys that should not arrive.
  std::pair<int, int> keys_after_a_while();

 private:
  xcb_connection_t* conn_;
  int presses_ = 0;
  int releases_ = 0;
};

}  // namespace tw::test
