// The key tap service: a session-wide tap of the media keys, posting of
// synthetic media keys, and the trust check that says whether this process may
// tap the keyboard. One backend implements it (X11: x11_keys_*.cpp).
#pragma once

#include <cstdint>

#include "platform/linux/key_tap_event.hpp"
#include "platform/linux/key_tap_loop.hpp"

namespace tw::platform {

// Creates a filtering tap at the head of the session's event stream for the
// event types in `events_of_interest` (bits from `event_mask_bit`). The tap is
// enabled, and delivers nothing until its run loop source is served.
// nullptr when the tap cannot be made.
KeyTap* key_tap_create(uint64_t events_of_interest, KeyTapCallback callback, void* user_info);

// A disabled tap passes every event on without calling its callback. Any thread.
void key_tap_enable(KeyTap* tap, bool enable);
bool key_tap_is_enabled(KeyTap* tap);

// The source that serves the tap's events; nullptr when it cannot be made.
// Owned by the tap.
RunLoopSource* key_tap_run_loop_source(KeyTap* tap);

// Gives back what the tap holds. Not while its source is in a running loop.
void key_tap_release(KeyTap* tap);

// Posts an event to the session as if it came from the keyboard: it passes
// every tap, this process's included, with its user data kept. Only media key
// events can be posted; others, and events that cannot be made, are dropped.
void key_tap_post(const KeyEvent& event);

// Whether this process may tap the keyboard: Granted; Taken when another
// program holds a media key, so no tap can have it; Denied otherwise (no
// display). Never prompts.
enum class KeyTapAccess { Granted, Taken, Denied };
KeyTapAccess key_tap_access();
// key_tap_access() is Granted.
bool key_tap_trusted();

}  // namespace tw::platform
