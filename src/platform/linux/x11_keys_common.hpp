// Shared pieces of the X11 key tap backend: the media keys' keysyms, the
// keyboard map, the root-window grabs, and the note that carries a posted
// event's user data to the tap that sees it come back.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/linux/key_tap_event.hpp"

namespace tw::platform::x11 {

// The keysym of an auxiliary control button code (16 to 20); 0 for others.
uint32_t keysym_of_media_key(int key);

// The server's keyboard map at the time it was read.
class KeyboardMap {
 public:
  // Reads the map; empty when the request fails.
  explicit KeyboardMap(xcb_connection_t* conn);
  // The first keycode that produces `keysym`; 0 when none does.
  xcb_keycode_t keycode_of(uint32_t keysym) const;
  // The modifier mask that holds the Num Lock key; 0 when none does.
  uint16_t num_lock_mask(xcb_connection_t* conn) const;

 private:
  xcb_keycode_t min_keycode_ = 0;
  int per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};

// The root window of the connection's default screen; 0 when there is none.
xcb_window_t default_root(xcb_connection_t* conn, int screen);

// One passive grab of the media keys: each key without modifiers, also with
// Caps Lock and Num Lock, which are not modifiers for the tap.
struct MediaKeyGrab {
  std::vector<xcb_keycode_t> keycodes;
  std::vector<uint16_t> masks;
};

// Makes the grab for every media key that has a keycode; the keyboard freezes
// at each grabbed press until the client answers it. Anything but Held leaves
// nothing held: Taken when another client holds one of the keys, Refused for
// any other refusal.
enum class GrabOutcome { Held, Taken, Refused };
GrabOutcome grab_media_keys(xcb_connection_t* conn, xcb_window_t root, const MediaKeyGrab& grab);
void ungrab_media_keys(xcb_connection_t* conn, xcb_window_t root, const MediaKeyGrab& grab);

// The grab for the media keys of `map`, with the lock masks of `conn`.
MediaKeyGrab media_key_grab(xcb_connection_t* conn, const KeyboardMap& map);

// While the keyboard is frozen at a grabbed press (until the tap answers
// it), a posted key could not reach anyone: such posts wait until the tap
// lets go.
// Poster: defers `event` and returns true while the keyboard is held.
bool defer_post_while_held(const ::tw::platform::KeyEvent& event);
// Tap thread: the keyboard is frozen from now on.
void keyboard_held();
// Tap thread: the keyboard is free again; the posts that waited, in order.
std::vector<::tw::platform::KeyEvent> keyboard_let_go();
// Posts one media key event on `conn` through XTest, noting its user data.
void post_now(xcb_connection_t* conn, const ::tw::platform::KeyEvent& event);

// Posting notes: `key_tap_post` notes the user data of a posted press; the tap
// takes it when that press comes back to it, within a short time. Any thread.
void note_posted(int key, int64_t user_data);
// The user data of a pending posted press of `key`, then cleared; 0 when none.
int64_t take_posted(int key);

}  // namespace tw::platform::x11
