// X11 backend of the key tap.
//
// The tap holds passive grabs of the media keys on the root window with the
// keyboard in synchronous mode: at each grabbed press the server freezes the
// keyboard until the tap answers. A swallowed press keeps the grab, so its
// auto-repeats and its release come to the tap alone; the grab stays in
// synchronous mode, so that any other key that comes to it meanwhile (typed
// while the media key is held) is replayed to the focused window, which ends
// the grab. A passed press is replayed likewise: the server gives the grab up
// and delivers the press to the focused window as if there were no grab. Once
// a key's grab has ended, its release goes elsewhere, and the tap learns of it
// by polling the keyboard state while such a key is down.
// Keys posted while a swallowed key holds the keyboard wait for its grab to
// end: the grab would keep them from everyone else.
// Detectable auto-repeat makes a held key one press, repeated presses and one
// release, with no release between repeats.
#include <xcb/xcb.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/linux/x11_keys_common.hpp"

namespace tw::platform {
namespace {

// Grabs held by this process's taps: while any exists the process is trusted.
std::atomic<int> live_taps{0};

// While a passed key is down, how often the tap looks whether it is still down.
constexpr int kReleasePollMs = 10;

uint64_t flags_of_state(uint16_t state) {
  uint64_t flags = 0;
  if (state & XCB_MOD_MASK_LOCK) flags |= kFlagAlphaShift;
  if (state & XCB_MOD_MASK_SHIFT) flags |= kFlagShift;
  if (state & XCB_MOD_MASK_CONTROL) flags |= kFlagControl;
  if (state & XCB_MOD_MASK_1) flags |= kFlagOption;
  if (state & XCB_MOD_MASK_4) flags |= kFlagCommand;
  return flags;
}

void enable_detectable_auto_repeat(xcb_connection_t* conn) {
  free(xcb_xkb_use_extension_reply(
      conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  free(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
}

}  // namespace

// Tap thread only, except `enabled`.
struct KeyTap {
  struct Key {
    xcb_keycode_t code = 0;
    bool down = false;      // pressed and not yet seen released
    int64_t user_data = 0;  // of the current press
  };

  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  x11::MediaKeyGrab grab;
  KeyTapCallback callback = nullptr;
  void* user_info = nullptr;
  std::atomic<bool> enabled{true};
  std::array<Key, kKeyRewind - kKeyPlay + 1> keys;  // by key code - kKeyPlay
  int grab_owner = -1;  // the key whose swallowed press holds the active grab
  RunLoopSource source;
  bool source_made = false;

  Key* find(xcb_keycode_t code, int& key_code) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].code == code && code != 0) {
        key_code = kKeyPlay + static_cast<int>(i);
        return &keys[i];
      }
    }
    return nullptr;
  }

  // Hands one event to the callback; true when it passes.
  bool deliver(KeyEvent& event) {
    if (!enabled.load(std::memory_order_relaxed)) return true;
    return callback(this, event.type, &event, user_info) != nullptr;
  }

  void on_press(const xcb_key_press_event_t& x) {
    int key_code;
    Key* key = find(x.detail, key_code);
    if (!key) {
      // Typed while a swallowed key holds the keyboard: it belongs to the
      // focused window.
      if (grab_owner >= 0) give_back(x.time);
      return;
    }
    // Until answered, the frozen keyboard would hold up a key posted now.
    if (grab_owner < 0) x11::keyboard_held();
    if (!key->down) {
      key->down = true;
      key->user_data = x11::take_posted(key_code);
    }
    KeyEvent event =
        media_key_event(key_code, kKeyStateDown, flags_of_state(x.state), key->user_data);
    if (deliver(event)) {
      give_back(x.time);
    } else {
      xcb_allow_events(conn, XCB_ALLOW_SYNC_KEYBOARD, x.time);
      if (grab_owner < 0) grab_owner = key_code - kKeyPlay;
      xcb_flush(conn);
    }
  }

  // Replays the event that froze the keyboard to the focused window, which
  // ends the grab; keys posted meanwhile go out.
  void give_back(xcb_timestamp_t time) {
    xcb_allow_events(conn, XCB_ALLOW_REPLAY_KEYBOARD, time);
    grab_owner = -1;
    let_go();
    xcb_flush(conn);
  }

  // The keyboard is free: keys posted meanwhile go out now.
  void let_go() {
    for (const KeyEvent& event : x11::keyboard_let_go()) x11::post_now(conn, event);
  }

  void released(int key_code, uint16_t state) {
    Key& key = keys[key_code - kKeyPlay];
    if (!key.down) return;
    key.down = false;
    KeyEvent event = media_key_event(key_code, kKeyStateUp, flags_of_state(state), key.user_data);
    key.user_data = 0;
    deliver(event);  // a release can no longer be given back: the answer changes nothing
  }

  void on_release(const xcb_key_release_event_t& x) {
    int key_code;
    if (!find(x.detail, key_code)) {
      // A key that was down before the grab began is let go during it.
      if (grab_owner >= 0) give_back(x.time);
      return;
    }
    released(key_code, x.state);
    if (grab_owner < 0) return;
    if (grab_owner == key_code - kKeyPlay) {
      // The grab ends with this release.
      xcb_allow_events(conn, XCB_ALLOW_ASYNC_KEYBOARD, x.time);
      grab_owner = -1;
      let_go();
    } else {
      xcb_allow_events(conn, XCB_ALLOW_SYNC_KEYBOARD, x.time);
    }
    xcb_flush(conn);
  }

  // Keys that are down while no grab holds the keyboard: their release goes
  // elsewhere, so it is found in the keyboard state.
  bool watching() const {
    if (grab_owner >= 0) return false;
    for (const Key& key : keys) {
      if (key.down) return true;
    }
    return false;
  }

  void poll_releases() {
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (!reply) return;
    for (size_t i = 0; i < keys.size(); ++i) {
      xcb_keycode_t code = keys[i].code;
      bool down = reply->keys[code / 8] & (1 << (code % 8));
      if (keys[i].down && !down) released(kKeyPlay + static_cast<int>(i), 0);
    }
    free(reply);
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_KEY_PRESS:
        on_press(*reinterpret_cast<xcb_key_press_event_t*>(event));
        break;
      case XCB_KEY_RELEASE:
        on_release(*reinterpret_cast<xcb_key_release_event_t*>(event));
        break;
      default:
        break;
    }
    free(event);
  }

  bool serve() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) handle(event);
    if (watching()) {
      poll_releases();
      while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn)) handle(event);
    }
    if (!xcb_connection_has_error(conn)) return true;
    x11::keyboard_let_go();  // the server is gone: nothing waits for this tap any more
    return false;
  }
};

KeyTap* key_tap_create(uint64_t events_of_interest, KeyTapCallback callback, void* user_info) {
  if (!callback || !(events_of_interest & event_mask_bit(kEventSystemDefined))) return nullptr;
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  xcb_window_t root = x11::default_root(conn, screen);
  x11::KeyboardMap map(conn);
  x11::MediaKeyGrab grab = x11::media_key_grab(conn, map);
  if (root == 0 || grab.keycodes.empty()) {
    xcb_disconnect(conn);
    return nullptr;
  }
  enable_detectable_auto_repeat(conn);
  if (x11::grab_media_keys(conn, root, grab) != x11::GrabOutcome::Held) {
    xcb_disconnect(conn);
    return nullptr;
  }
  auto* tap = new KeyTap;
  tap->conn = conn;
  tap->root = root;
  tap->grab = grab;
  tap->callback = callback;
  tap->user_info = user_info;
  for (int key = kKeyPlay; key <= kKeyRewind; ++key) {
    tap->keys[key - kKeyPlay].code = map.keycode_of(x11::keysym_of_media_key(key));
  }
  live_taps.fetch_add(1);
  return tap;
}

void key_tap_enable(KeyTap* tap, bool enable) {
  tap->enabled.store(enable, std::memory_order_relaxed);
}

bool key_tap_is_enabled(KeyTap* tap) {
  return tap->enabled.load(std::memory_order_relaxed);
}

RunLoopSource* key_tap_run_loop_source(KeyTap* tap) {
  if (!tap->source_made) {
    tap->source.fd = xcb_get_file_descriptor(tap->conn);
    tap->source.context = tap;
    tap->source.serve = [](void* context) { return static_cast<KeyTap*>(context)->serve(); };
    tap->source.timeout_ms = [](void* context) {
      return static_cast<KeyTap*>(context)->watching() ? kReleasePollMs : -1;
    };
    tap->source_made = true;
  }
  return &tap->source;
}

void key_tap_release(KeyTap* tap) {
  if (!tap) return;
  x11::keyboard_let_go();
  x11::ungrab_media_keys(tap->conn, tap->root, tap->grab);
  xcb_disconnect(tap->conn);
  live_taps.fetch_sub(1);
  delete tap;
}

KeyTapAccess key_tap_access() {
  if (live_taps.load() > 0) return KeyTapAccess::Granted;
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen);
  KeyTapAccess access = KeyTapAccess::Denied;
  if (!xcb_connection_has_error(conn)) {
    xcb_window_t root = x11::default_root(conn, screen);
    x11::MediaKeyGrab grab = x11::media_key_grab(conn, x11::KeyboardMap(conn));
    if (root != 0) {
      switch (x11::grab_media_keys(conn, root, grab)) {
        case x11::GrabOutcome::Held:
          x11::ungrab_media_keys(conn, root, grab);
          access = KeyTapAccess::Granted;
          break;
        case x11::GrabOutcome::Taken:
          access = KeyTapAccess::Taken;
          break;
        case x11::GrabOutcome::Refused:
          break;
      }
    }
  }
  xcb_disconnect(conn);
  return access;
}

bool key_tap_trusted() {
  return key_tap_access() == KeyTapAccess::Granted;
}

}  // namespace tw::platform
