// The X11 key tap against a real X server: grabbed keys reach the callback as
// media key events, swallowed keys stay away from the focused window, passed and
// posted keys reach it, and keys that the tap does not own are left alone.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/linux/x11_keys_common.hpp"
#include "common/wait.hpp"
#include "common/x_session.hpp"

namespace tw::platform {
namespace {

using test::FocusWindow;
using test::wait_until;

// Holds copies of the event's fields, so no test keeps a pointer to an event after its callback
// has returned.
struct Seen {
  int key;
  int state;
  uint64_t flags;
  int64_t user_data;
};

// A tap running on its own thread, as the app runs it; records every event.
class TapThread {
 public:
  // The tap is created on the new thread because current_run_loop there must be the loop that
  // thread goes on to run. The constructor waits for started_, after which tap() tells a test
  // whether the keys were refused.
  TapThread() {
    thread_ = std::thread([this] {
      KeyTap* tap = key_tap_create(event_mask_bit(kEventSystemDefined), &TapThread::callback, this);
      tap_.store(tap);
      // A refused tap also sets started_, or the constructor would wait out its whole limit. loop_
      // stays null, which tells the destructor that there is no loop to stop.
      if (!tap) {
        started_.store(true);
        return;
      }
      loop_.store(current_run_loop());
      run_loop_add_source(loop_.load(), key_tap_run_loop_source(tap));
      // Set after tap_ and loop_, because the test reads tap() as soon as the wait ends, and
      // before run_loop_run, which does not return until the loop is stopped.
      started_.store(true);
      run_loop_run(loop_.load());
      key_tap_release(tap);
    });
    wait_until([this] { return started_.load(); });
  }
  // The loop has to be stopped before the join, or the join would wait for a thread that never
  // leaves run_loop_run.
  ~TapThread() {
    if (RunLoop* loop = loop_.load()) run_loop_stop(loop);
    thread_.join();
  }

  KeyTap* tap() const { return tap_.load(); }
  void set_pass(bool pass) { pass_.store(pass); }
  // Returns a copy made under the lock, so a test can index it while the tap thread goes on
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count() { return seen().size(); }

 private:
  // Runs on the tap thread, so the EXPECT lines check each event as it comes in and the list is
  // filled under the mutex.
  static KeyEvent* callback(KeyTap*, uint32_t type, KeyEvent* event, void* user_info) {
    auto* self = static_cast<TapThread*>(user_info);
    EXPECT_EQ(type, kEventSystemDefined);
    EXPECT_EQ(event->subtype, kSubtypeAuxControlButtons);
    {
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back({data1_key_code(event->data1), data1_key_state(event->data1),
                             event->flags, event->user_data});
    }
    // Returning the event lets the key go on to the focused window; null swallows it.
    return self->pass_.load() ? event : nullptr;
  }

  std::thread thread_;
  std::atomic<KeyTap*> tap_{nullptr};
  std::atomic<RunLoop*> loop_{nullptr};
  std::atomic<bool> started_{false};
  // Swallowing is the default; a test that wants keys to go through calls set_pass(true) before it
  // sends them.
  std::atomic<bool> pass_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class X11KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << x_.error(); }
  // Each test gets its own server, so no grab or held key carries over. As a fixture member it
  // exists before the taps and windows in the test body and outlives them.
  test::XSession x_;
};

TEST_F(X11KeysTest, TappedKeyIsOneSwallowedDownAndUp) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  FocusWindow window;
  ASSERT_TRUE(x_.xdotool({"key", "XF86AudioNext"}));
  ASSERT_TRUE(wait_until([&] { return tap.count() >= 2; }));
  // That nothing arrived cannot be waited for as a condition, so the window is given a short time
  // before its counts are read.
  EXPECT_EQ(window.keys_after_a_while(), std::pair(0, 0));
  auto seen = tap.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, kKeyNext);
  EXPECT_EQ(seen[0].state, kKeyStateDown);
  EXPECT_EQ(seen[1].key, kKeyNext);
  EXPECT_EQ(seen[1].state, kKeyStateUp);
  // Zero marks a key from the keyboard; a posted key carries the value its sender chose.
  EXPECT_EQ(seen[0].user_data, 0);
}

TEST_F(X11KeysTest, EachMediaKeyHasItsCode) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  const std::vector<std::pair<const char*, int>> keys{{"XF86AudioPlay", kKeyPlay},
                                                      {"XF86AudioNext", kKeyNext},
                                                      {"XF86AudioPrev", kKeyPrevious},
                                                      {"XF86AudioForward", kKeyFast},
                                                      {"XF86AudioRewind", kKeyRewind}};
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(x_.xdotool({"key", keys[i].first}));
    // Each tapped key adds a down and an up, so key i has its down at index 2 * i. For i = 2,
    // XF86AudioPrev, the wait is for 6 events and the down is at index 4.
    ASSERT_TRUE(wait_until([&] { return tap.count() >= 2 * (i + 1); })) << keys[i].first;
    EXPECT_EQ(tap.seen()[2 * i].key, keys[i].second) << keys[i].first;
  }
}

TEST_F(X11KeysTest, HeldKeyRepeatsDownsThenOneUp) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  ASSERT_TRUE(x_.xdotool({"keydown", "XF86AudioPrev"}));
  // Must be long enough for the server's auto-repeat to begin, as the check below wants at least
  // two downs and the up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(x_.xdotool({"keyup", "XF86AudioPrev"}));
  // Waits for a release at the end of the list, not for a count, since the number of repeats
  // depends on timing.
  ASSERT_TRUE(wait_until([&] {
    auto seen = tap.seen();
    return !seen.empty() && seen.back().state == kKeyStateUp;
  }));
  auto seen = tap.seen();
  ASSERT_GE(seen.size(), 3u) << "the server repeats a held key";
  // Covers all but the last event. X by default reports auto-repeat as release and press pairs, so
  // an up in this range would mean such a release had come through as a real one.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].key, kKeyPrevious);
    EXPECT_EQ(seen[i].state, kKeyStateDown) << "no release between repeats, at " << i;
  }
  EXPECT_EQ(seen.back().key, kKeyPrevious);
}

// A swallowed key does not take the keyboard with it: what is typed while
// it is held reaches the focused window, and its release is still seen.
TEST_F(X11KeysTest, KeysTypedWhileAMediaKeyIsHeldReachTheFocusedWindow) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  FocusWindow window;
  ASSERT_TRUE(x_.xdotool({"keydown", "XF86AudioNext"}));
  // The letters are typed only after the tap has seen the press, so the media key is known to be
  // held by then. An active X key grab would otherwise send them to the grabbing client until the
  // key is released.
  ASSERT_TRUE(wait_until([&] { return tap.count() >= 1; }));
  ASSERT_TRUE(x_.xdotool({"key", "a", "b"}));
  EXPECT_TRUE(wait_until([&] { return window.keys().first == 2; }))
      << window.keys().first << " of 2 typed keys arrived";
  ASSERT_TRUE(x_.xdotool({"keyup", "XF86AudioNext"}));
  ASSERT_TRUE(wait_until([&] {
    auto seen = tap.seen();
    return !seen.empty() && seen.back().state == kKeyStateUp;
  }));
  for (const Seen& s : tap.seen()) EXPECT_EQ(s.key, kKeyNext);
  EXPECT_EQ(window.keys_after_a_while().first, 2) << "the media key itself stays away";
}

TEST_F(X11KeysTest, ModifiedKeyIsNotTaken) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  FocusWindow window;
  ASSERT_TRUE(x_.xdotool({"key", "shift+XF86AudioNext"}));
  // Once the window has both presses and both releases the key has been delivered, so the zero
  // count below is not just read too early.
  ASSERT_TRUE(wait_until([&] {
    return window.keys() == std::pair(2, 2);  // shift and the key
  }));
  EXPECT_EQ(tap.count(), 0u);
}

TEST_F(X11KeysTest, PassedPressReachesTheFocusedWindowAndItsReleaseIsSeen) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  tap.set_pass(true);
  FocusWindow window;
  ASSERT_TRUE(x_.xdotool({"key", "XF86AudioPlay"}));
  ASSERT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1) && tap.count() == 2; }));
  auto seen = tap.seen();
  EXPECT_EQ(seen[0].state, kKeyStateDown);
  EXPECT_EQ(seen[1].state, kKeyStateUp);

  // The next press is a fresh one: the tap saw the release that went elsewhere.
  tap.set_pass(false);
  ASSERT_TRUE(x_.xdotool({"key", "XF86AudioPlay"}));
  // The list is never cleared: two events from the passed press and two from this one make 4. The
  // window's totals add up in the same way and must stay at (1, 1).
  ASSERT_TRUE(wait_until([&] { return tap.count() == 4; }));
  EXPECT_EQ(window.keys_after_a_while(), std::pair(1, 1));
}

TEST_F(X11KeysTest, DisabledTapPassesWithoutCallingBack) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  key_tap_enable(tap.tap(), false);
  EXPECT_FALSE(key_tap_is_enabled(tap.tap()));
  FocusWindow window;
  ASSERT_TRUE(x_.xdotool({"key", "XF86AudioNext"}));
  ASSERT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1); }));
  EXPECT_EQ(tap.count(), 0u);
}

TEST_F(X11KeysTest, PostedKeyComesBackWithItsUserData) {
  TapThread tap;
  ASSERT_NE(tap.tap(), nullptr);
  tap.set_pass(true);
  FocusWindow window;
  // Any value but 0 would do, since 0 is what keys typed on the keyboard carry.
  const int64_t marker = 0x5eed;
  key_tap_post(media_key_event(kKeyPlay, kKeyStateDown, 0, marker));
  key_tap_post(media_key_event(kKeyPlay, kKeyStateUp, 0, marker));
  ASSERT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1) && tap.count() == 2; }));
  auto seen = tap.seen();
  EXPECT_EQ(seen[0].key, kKeyPlay);
  EXPECT_EQ(seen[0].user_data, marker);
  EXPECT_EQ(seen[1].user_data, marker);

  // A key typed afterwards is the keyboard's again.
  ASSERT_TRUE(x_.xdotool({"key", "XF86AudioPlay"}));
  ASSERT_TRUE(wait_until([&] { return tap.count() == 4; }));
  // Index 2 is the down of the typed key, after the two posted events. It shows that the marker
  // does not stick to later presses.
  EXPECT_EQ(tap.seen()[2].user_data, 0);
}

TEST_F(X11KeysTest, OtherEventsAreNotPosted) {
  FocusWindow window;
  KeyEvent other = media_key_event(kKeyNext, kKeyStateDown);
  // The first event has a media key code but another subtype; the second has the usual subtype but
  // key code 3. Neither may turn into a key press at the window.
  other.subtype = 7;
  key_tap_post(other);
  key_tap_post(media_key_event(3, kKeyStateDown));
  EXPECT_EQ(window.keys_after_a_while(), std::pair(0, 0));
}

TEST_F(X11KeysTest, TrustFollowsWhetherTheGrabsAreFree) {
  EXPECT_TRUE(key_tap_trusted());
  EXPECT_EQ(key_tap_access(), KeyTapAccess::Granted);
  {
    TapThread tap;
    ASSERT_NE(tap.tap(), nullptr);
    EXPECT_TRUE(key_tap_trusted()) << "this process holds the grabs";
    // Trust and creation differ here: the process counts as trusted while it holds the grabs
    // itself, yet a second tap in it is still refused.
    TapThread second;
    EXPECT_EQ(second.tap(), nullptr) << "the keys are taken";
  }
  // Another client holds one of the keys.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_keycode_t play = x11::KeyboardMap(other).keycode_of(x11::keysym_of_media_key(kKeyPlay));
  // Keycode 0 means any key in a grab request, so a key missing from the map must end the test
  // here.
  ASSERT_NE(play, 0);
  // The checked request waits for the server's answer; null means no error, so the grab is in
  // place before trust is asked for.
  ASSERT_EQ(
      xcb_request_check(other, xcb_grab_key_checked(other, 0, root, 0, play, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC)),
      nullptr);
  EXPECT_FALSE(key_tap_trusted());
  EXPECT_EQ(key_tap_access(), KeyTapAccess::Taken) << "another program holds a key";
  {
    // Only play is taken and the other media keys are free, so a refused tap must not leave grabs
    // of its own behind. The last check of the test depends on that.
    TapThread refused;
    EXPECT_EQ(refused.tap(), nullptr);
  }
  xcb_ungrab_key(other, play, root, 0);
  // A round trip: the reply arrives only after the server has handled the ungrab, so the check
  // below cannot run ahead of it.
  free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  xcb_disconnect(other);
  EXPECT_TRUE(key_tap_trusted()) << "nothing is held once the refused tap has gone";
}

TEST(X11KeysNoServer, NoDisplayMeansNoTapAndNoTrust) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":none", 1);
  EXPECT_FALSE(key_tap_trusted());
  // A server that cannot be reached gives Denied, unlike Taken, which means a server was there but
  // a key was held.
  EXPECT_EQ(key_tap_access(), KeyTapAccess::Denied);
  EXPECT_EQ(key_tap_create(event_mask_bit(kEventSystemDefined), nullptr, nullptr), nullptr);
  key_tap_post(media_key_event(kKeyPlay, kKeyStateDown));  // dropped, no crash
  if (saved) setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace tw::platform
