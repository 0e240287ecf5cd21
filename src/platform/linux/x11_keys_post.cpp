// Posting of synthetic media keys through the XTest extension: the server
// handles them like keys typed on the keyboard, so they also reach this
// process's own tap, which gets their user data back from the posting note.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/linux/x11_keys_common.hpp"

namespace tw::platform {
namespace x11 {
namespace {

// A posted press comes back to the tap within this time, or never.
constexpr std::chrono::milliseconds kPostedLifetime{500};

struct PostedNote {
  std::atomic<int64_t> user_data{0};
  std::atomic<int64_t> until_ns{0};  // 0: no press pending
};
std::array<PostedNote, kKeyRewind - kKeyPlay + 1> posted_notes;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void note_posted(int key, int64_t user_data) {
  PostedNote& note = posted_notes[key - kKeyPlay];
  note.user_data.store(user_data, std::memory_order_relaxed);
  note.until_ns.store(now_ns() + std::chrono::nanoseconds(kPostedLifetime).count(),
                      std::memory_order_release);
}

int64_t take_posted(int key) {
  PostedNote& note = posted_notes[key - kKeyPlay];
  if (note.until_ns.load(std::memory_order_relaxed) == 0) return 0;
  int64_t until = note.until_ns.exchange(0, std::memory_order_acquire);
  if (until == 0 || now_ns() > until) return 0;
  return note.user_data.load(std::memory_order_relaxed);
}

namespace {

struct Held {
  std::mutex mutex;
  bool held = false;                     // guarded by mutex
  std::vector<KeyEvent> deferred_posts;  // guarded by mutex
};

// The tap thread runs until the process ends: this is never destroyed, so
// no destructor at exit races it.
Held& held_state() {
  static Held* const state = new Held;
  return *state;
}

}  // namespace

bool defer_post_while_held(const KeyEvent& event) {
  Held& h = held_state();
  std::lock_guard lock(h.mutex);
  if (!h.held) return false;
  h.deferred_posts.push_back(event);
  return true;
}

void keyboard_held() {
  Held& h = held_state();
  std::lock_guard lock(h.mutex);
  h.held = true;
}

std::vector<KeyEvent> keyboard_let_go() {
  Held& h = held_state();
  std::lock_guard lock(h.mutex);
  h.held = false;
  return std::exchange(h.deferred_posts, {});
}

void post_now(xcb_connection_t* conn, const KeyEvent& event) {
  int key = data1_key_code(event.data1);
  xcb_keycode_t code = KeyboardMap(conn).keycode_of(keysym_of_media_key(key));
  if (code == 0) return;
  bool down = data1_key_state(event.data1) == kKeyStateDown;
  if (down) note_posted(key, event.user_data);
  xcb_test_fake_input(conn, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  xcb_flush(conn);
}

}  // namespace x11

namespace {

// The posting connection, opened on first use and again after it broke.
std::mutex post_mutex;
xcb_connection_t* post_conn = nullptr;  // guarded by post_mutex

xcb_connection_t* posting_connection() {
  if (post_conn && xcb_connection_has_error(post_conn)) {
    xcb_disconnect(post_conn);
    post_conn = nullptr;
  }
  if (!post_conn) {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn) || !xcb_get_extension_data(conn, &xcb_test_id)->present) {
      xcb_disconnect(conn);
      return nullptr;
    }
    post_conn = conn;
  }
  return post_conn;
}

}  // namespace

void key_tap_post(const KeyEvent& event) {
  if (event.type != kEventSystemDefined || event.subtype != kSubtypeAuxControlButtons) return;
  if (x11::keysym_of_media_key(data1_key_code(event.data1)) == 0) return;
  if (x11::defer_post_while_held(event)) return;
  std::lock_guard lock(post_mutex);
  if (xcb_connection_t* conn = posting_connection()) x11::post_now(conn, event);
}

}  // namespace tw::platform
