// The delay from an X key event to the engine's message, on a private Xvfb:
// a press and a release of XF86AudioNext go in through XTest, and each message
// is timed when the engine side receives it. Prints the figures.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/linux/x11_keys_common.hpp"
#include "platform/macos/media_keys.hpp"
#include "common/x_session.hpp"

using namespace std::chrono;
using namespace tunewell;

namespace {

// Takes the samples by value, so sorting leaves the caller's vector in order. A quantile is the
// sample at the truncated index, without interpolation: of 1000 samples, p99 is index 989 (0.99 *
// 999 = 989.01).
void print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  std::printf("%-34s n=%zu  median %7.1f us  p90 %7.1f us  p99 %7.1f us  max %7.1f us\n", what,
              us.size(), at(0.5), at(0.9), at(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  int presses = argc > 1 ? std::atoi(argv[1]) : 500;
  tw::test::XSession x;
  if (!x.ok()) {
    std::fprintf(stderr, "keys_delay_bench: %s\n", x.error().c_str());
    return 1;
  }
  auto [tx, rx] = tw::channel<EngineCommand>();
  tw::Result<void> started = start_media_key_tap(tx, std::make_shared<std::atomic<bool>>(true));
  if (!started) {
    std::fprintf(stderr, "keys_delay_bench: %s\n", started.error().c_str());
    return 1;
  }
  xcb_connection_t* keyboard = xcb_connect(nullptr, nullptr);
  // XTest injects keycodes, not keysyms, so the code is looked up in this connection's keyboard
  // map.
  xcb_keycode_t next = tw::platform::x11::KeyboardMap(keyboard).keycode_of(
      tw::platform::x11::keysym_of_media_key(tw::platform::kKeyNext));

  std::vector<double> to_callback, to_message;
  for (int i = 0; i < presses; ++i) {
    // Each event waits for its own message before the next is sent, so one delay does not include
    // another's; 500 presses give 1000 samples.
    for (uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
      auto sent = steady_clock::now();
      xcb_test_fake_input(keyboard, type, next, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      // xcb only buffers the request; without the flush the server would not see it and the wait
      // below would time out.
      xcb_flush(keyboard);
      auto got = rx.recv_for(seconds(2));
      auto received = steady_clock::now();
      if (!got.ok()) {
        std::fprintf(stderr, "keys_delay_bench: no message for press %d\n", i);
        return 1;
      }
      // The time stamp carried in the message, on the same steady clock, splits the delay in two.
      auto at = std::get<EngineCommand::SkipKey>(got.value->message).at;
      to_callback.push_back(duration<double, std::micro>(at - sent).count());
      to_message.push_back(duration<double, std::micro>(received - sent).count());
    }
  }
  xcb_disconnect(keyboard);
  print("X key event -> tap callback", to_callback);
  print("X key event -> engine message", to_message);
  return 0;
}
