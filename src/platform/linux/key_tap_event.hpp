// The key tap's events: system-defined events of the login session as a key tap sees
// them. Media keys arrive as system-defined events of subtype 8 (auxiliary control
// buttons) whose data1 holds the key code (bits 16 to 31) and the key state (bits 8
// to 15). A tap callback returns the event to pass it on, or nullptr to swallow it.
#pragma once

#include <cstdint>

namespace tw::platform {

// Event types.
inline constexpr uint32_t kEventSystemDefined = 14;
inline constexpr uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// Subtype of system-defined events that carry media keys.
inline constexpr int16_t kSubtypeAuxControlButtons = 8;

// Auxiliary control button codes.
inline constexpr int kKeyPlay = 16;
inline constexpr int kKeyNext = 17;
inline constexpr int kKeyPrevious = 18;
inline constexpr int kKeyFast = 19;
inline constexpr int kKeyRewind = 20;

// Key states in data1.
inline constexpr int kKeyStateDown = 0x0A;
inline constexpr int kKeyStateUp = 0x0B;

// Modifier flag bits.
inline constexpr uint64_t kFlagAlphaShift = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

struct KeyEvent {
  uint32_t type = kEventSystemDefined;
  int16_t subtype = 0;
  int64_t data1 = 0;
  int64_t data2 = -1;
  uint64_t flags = 0;
  // The source user data: set by whoever posted the event, 0 for real keys.
  int64_t user_data = 0;
};

constexpr int64_t media_key_data1(int key, int state) {
  return (int64_t{key} << 16) | (int64_t{state} << 8);
}
constexpr int data1_key_code(int64_t data1) {
  return static_cast<int>((data1 >> 16) & 0xFFFF);
}
constexpr int data1_key_state(int64_t data1) {
  return static_cast<int>((data1 >> 8) & 0xFF);
}

// A media key event as a tap sees it.
constexpr KeyEvent media_key_event(int key, int state, uint64_t flags = 0, int64_t user_data = 0) {
  return KeyEvent{kEventSystemDefined,
                  kSubtypeAuxControlButtons,
                  media_key_data1(key, state),
                  -1,
                  flags,
                  user_data};
}

constexpr uint64_t event_mask_bit(uint32_t type) {
  return uint64_t{1} << type;
}

struct KeyTap;

// Called on the thread that runs the tap's run loop, for every event the tap
// receives. `proxy` is the tap itself.
using KeyTapCallback = KeyEvent* (*)(KeyTap* proxy, uint32_t type, KeyEvent* event,
                                     void* user_info);

}  // namespace tw::platform
