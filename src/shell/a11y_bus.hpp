// The web engine looks up the accessibility bus (org.a11y.Bus on the
// session bus) with a blocking call of up to 30 s on the main thread when
// the first page loads. An at-spi launcher that is slow to start, as on a
// loaded machine at login, would hold the main loop, and the tray icon with
// it, that long. This asks the same question first, without blocking, and
// the pages load once it has an answer (or an error): the engine's own
// call is then answered at once. Main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <vector>

namespace tw::shell {

class AccessibilityBusProbe {
 public:
  // Asks at once; without a session bus there is nothing to wait for.
  AccessibilityBusProbe();
  ~AccessibilityBusProbe();
  AccessibilityBusProbe(const AccessibilityBusProbe&) = delete;
  AccessibilityBusProbe& operator=(const AccessibilityBusProbe&) = delete;

  // Runs `callback` now when the answer is in, else once it comes.
  void when_answered(std::function<void()> callback);

 private:
  void answered();

  GCancellable* cancel_;
  bool answered_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace tw::shell
