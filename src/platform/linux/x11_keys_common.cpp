/*
 * Turns the media keys into keycode and modifier-mask pairs and claims or releases those pairs on
 * the root window. A KeyboardMap copies the server's table once, and media_key_grab looks the
 * keysyms up in it and adds the lock masks. The same MediaKeyGrab must go to grab_media_keys and
 * later to ungrab_media_keys, since both walk its pairs.
 */
#include "platform/linux/x11_keys_common.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/linux/key_tap_event.hpp"

namespace tw::platform::x11 {
namespace {

// XCB allocates replies with malloc, so they must go back through free, not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

uint32_t keysym_of_media_key(int key) {
  switch (key) {
    case kKeyPlay:
      return XF86XK_AudioPlay;
    case kKeyNext:
      return XF86XK_AudioNext;
    case kKeyPrevious:
      return XF86XK_AudioPrev;
    case kKeyFast:
      return XF86XK_AudioForward;
    case kKeyRewind:
      return XF86XK_AudioRewind;
    default:
      return 0;
  }
}

KeyboardMap::KeyboardMap(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (!setup) return;
  min_keycode_ = setup->min_keycode;
  uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr));
  if (!reply) return;
  per_keycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  // Copied because the reply's memory is freed on return.
  keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

xcb_keycode_t KeyboardMap::keycode_of(uint32_t keysym) const {
  // Keysym 0 fills unused slots of the table, so searching for it would match an unrelated key. A
  // zero width means the map was never read.
  if (per_keycode_ == 0 || keysym == 0) return 0;
  auto at = std::find(keysyms_.begin(), keysyms_.end(), keysym);
  if (at == keysyms_.end()) return 0;
  // The table is flat, per_keycode_ entries per key: with a first keycode of 8 and 7 entries each,
  // index 15 gives 8 + 15 / 7 = 10.
  return static_cast<xcb_keycode_t>(min_keycode_ + (at - keysyms_.begin()) / per_keycode_);
}

uint16_t KeyboardMap::num_lock_mask(xcb_connection_t* conn) const {
  xcb_keycode_t num_lock = keycode_of(XK_Num_Lock);
  if (num_lock == 0) return 0;
  Reply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
  if (!reply) return 0;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  int per_modifier = reply->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8; ++modifier) {
    // Each modifier owns a row of per_modifier keycodes; a match in row 4 yields 1 << 4 = 16.
    for (int i = 0; i < per_modifier; ++i) {
      if (codes[modifier * per_modifier + i] == num_lock)
        return static_cast<uint16_t>(1 << modifier);
    }
  }
  return 0;
}

xcb_window_t default_root(xcb_connection_t* conn, int screen) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (; it.rem > 0; --screen, xcb_screen_next(&it)) {
    if (screen == 0) return it.data->root;
  }
  return 0;
}

MediaKeyGrab media_key_grab(xcb_connection_t* conn, const KeyboardMap& map) {
  MediaKeyGrab grab;
  for (int key = kKeyPlay; key <= kKeyRewind; ++key) {
    xcb_keycode_t code = map.keycode_of(keysym_of_media_key(key));
    if (code != 0) grab.keycodes.push_back(code);
  }
  uint16_t num_lock = map.num_lock_mask(conn);
  // A grab matches the exact modifier state, so each lock combination needs its own mask: a Num
  // Lock mask of 16 gives 0, 2, 16 and 18.
  grab.masks = {0, XCB_MOD_MASK_LOCK};
  if (num_lock != 0 && num_lock != XCB_MOD_MASK_LOCK) {
    grab.masks.push_back(num_lock);
    grab.masks.push_back(num_lock | XCB_MOD_MASK_LOCK);
  }
  return grab;
}

GrabOutcome grab_media_keys(xcb_connection_t* conn, xcb_window_t root, const MediaKeyGrab& grab) {
  // All requests go out before any answer is awaited, which saves a round trip per pair.
  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t code : grab.keycodes) {
    for (uint16_t mask : grab.masks) {
      cookies.push_back(
          xcb_grab_key_checked(conn, 0, root, mask, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    }
  }
  GrabOutcome outcome = GrabOutcome::Held;
  for (xcb_void_cookie_t cookie : cookies) {
    // The first error decides the outcome, but the loop continues so that every cookie is checked
    // and every error freed.
    if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
      // BadAccess: the key combination is grabbed by another client.
      if (outcome == GrabOutcome::Held) {
        outcome = error->error_code == XCB_ACCESS ? GrabOutcome::Taken : GrabOutcome::Refused;
      }
      std::free(error);
    }
  }
  // On a broken connection xcb_request_check returns null, which would otherwise pass for success.
  if (outcome == GrabOutcome::Held && xcb_connection_has_error(conn)) {
    outcome = GrabOutcome::Refused;
  }
  if (outcome != GrabOutcome::Held) ungrab_media_keys(conn, root, grab);
  return outcome;
}

void ungrab_media_keys(xcb_connection_t* conn, xcb_window_t root, const MediaKeyGrab& grab) {
  for (xcb_keycode_t code : grab.keycodes) {
    for (uint16_t mask : grab.masks) xcb_ungrab_key(conn, code, root, mask);
  }
  // Ungrab requests are only buffered until flushed.
  xcb_flush(conn);
}

}  // namespace tw::platform::x11
