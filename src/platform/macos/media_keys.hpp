// The media-key tap: catches the keyboard's media keys for the whole session,
// swallows the ones the app handles and hands them to the `media-engine` thread
// as key messages; every other event passes unchanged. Keys that the engine
// posts back (when it has nothing to act on) carry a marker and pass.
//
// Threads: the callback runs on the `media-key-tap` thread only and never
// waits: it reads the enabled flag without a lock and only sends on the engine's
// channel. `start_media_key_tap` blocks its caller until the tap thread
// reports; `post_media_key` runs on the engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/command.hpp"
#include "engine/sources.hpp"
#include "platform/linux/key_tap_event.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace tunewell {

// Why the media keys are not caught.
inline constexpr const char* kAccessibilityMissingText =
    "Orvane Media Controller doesn't have the Accessibility permission, which it needs to catch "
    "the media keys.";
inline constexpr const char* kMediaKeysTakenText =
    "Another program holds the media keys, so Orvane Media Controller can't catch them.";
inline constexpr const char* kTapAlreadyStartedText = "key tap already started";
inline constexpr const char* kTapCreateFailedText = "could not create the media key event tap";
inline constexpr const char* kTapAttachFailedText = "could not attach the media key event tap";
inline constexpr const char* kNoRunLoopText = "no run loop for the media key event tap";
inline constexpr const char* kTapThreadGoneText = "receiving on a closed channel";

// Whether the tap acts on the media keys: read on every key event without a
// lock, relaxed ordering (a stale value for one event is harmless). The app
// keeps it in its `KeyFlags`.
using KeysEnabled = std::shared_ptr<const std::atomic<bool>>;

// Written into the user data of every posted key; the tap lets such keys pass.
inline constexpr int64_t kOwnEventMarker = 0x4F564E2D4B455953;  // "OVN-KEYS"

// Starts the tap on the thread `media-key-tap` and waits until it runs or
// failed. The first call that has the permission takes `engine` and
// `keys_enabled` for good; every later call answers "key tap already started".
tw::Result<void> start_media_key_tap(CommandSender engine, KeysEnabled keys_enabled);

// Body of the `media-key-tap` thread: makes the tap, reports, then serves it
// until stop_media_key_tap; the tap goes with it.
void media_key_tap_thread(tw::Sender<tw::Result<void>> started);

// Ends the `media-key-tap` thread and joins it; the keys are let go. Nothing
// when it does not run. Not while a start is under way (the app stops the
// Accessibility watcher first). A later start still answers "key tap
// already started".
void stop_media_key_tap();

// The tap's callback: the event to pass on, or nullptr to swallow it.
tw::platform::KeyEvent* media_key_tap_callback(tw::platform::KeyTap* proxy, uint32_t type,
                                               tw::platform::KeyEvent* event, void* user_info);

// Posts one press (down, then up) of a media key with the own-event marker:
// 16 play/pause, 17 next, 18 previous. What cannot be made is skipped silently.
void post_media_key(int key_code);

// The engine's key poster: `post_media_key`.
class MediaKeyPoster final : public KeyPoster {
 public:
  void post_media_key(int key_code) override { ::tunewell::post_media_key(key_code); }
};

}  // namespace tunewell
