#include "platform/macos/media_keys.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/linux/key_tap_backend.hpp"
#include "platform/macos/accessibility.hpp"
#include "support/thread.hpp"

namespace tunewell {
namespace {

using namespace tw::platform;

// Filled once by the first start that has the permission; never freed.
struct TapTarget {
  CommandSender engine;
  KeysEnabled keys_enabled;
};
std::atomic<TapTarget*> tap_target{nullptr};

// The running tap, for re-enabling it when the system turned it off.
std::atomic<KeyTap*> event_tap{nullptr};

// The tap's thread and its run loop, for stopping it. Made once and never
// freed: nothing of it is torn down at exit.
struct TapThread {
  std::mutex mutex;
  tw::Thread thread;        // guarded by mutex
  RunLoop* loop = nullptr;  // guarded by mutex; set while the loop runs
};
TapThread& tap_thread() {
  static auto* running = new TapThread;
  return *running;
}

// Press state of one class of keys. `handled` belongs to the tap thread.
struct KeyClass {
  std::atomic<bool> down{false};
  bool handled = false;
};
enum ClassIndex { kNextClass, kPreviousClass, kPlayClass };
std::array<KeyClass, 3> key_classes;

constexpr uint64_t kModifierMask = kFlagShift | kFlagControl | kFlagOption | kFlagCommand;

ClassIndex class_of(int key_code) {
  switch (key_code) {
    case kKeyNext:
    case kKeyFast:
      return kNextClass;
    case kKeyPrevious:
    case kKeyRewind:
      return kPreviousClass;
    default:
      return kPlayClass;
  }
}

void send_skip(const TapTarget& target, ClassIndex index, bool released) {
  SkipDirection direction = index == kNextClass ? SkipDirection::Next : SkipDirection::Prev;
  // A failed send (the engine has stopped) changes nothing: the key stays swallowed.
  target.engine.send(EngineCommand::SkipKey{std::chrono::steady_clock::now(), direction, released});
}

}  // namespace

tw::Result<void> start_media_key_tap(CommandSender engine, KeysEnabled keys_enabled) {
  if (!ax_is_process_trusted(false)) {
    // Another program's grab is no missing permission: say what it is.
    return tw::Error{media_keys_taken() ? kMediaKeysTakenText : kAccessibilityMissingText};
  }

  auto* target = new TapTarget{std::move(engine), std::move(keys_enabled)};
  TapTarget* empty = nullptr;
  if (!tap_target.compare_exchange_strong(empty, target, std::memory_order_acq_rel)) {
    delete target;
    return tw::Error{kTapAlreadyStartedText};
  }

  auto [started_tx, started_rx] = tw::channel<tw::Result<void>>();
  auto spawned = tw::Thread::start("media-key-tap", [tx = std::move(started_tx)]() mutable {
    media_key_tap_thread(std::move(tx));
  });
  if (!spawned) return std::move(spawned).take_error();
  {
    std::lock_guard lock(tap_thread().mutex);
    tap_thread().thread = std::move(*spawned);
  }
  std::optional<tw::Result<void>> result = started_rx.recv();
  if (!result || !*result) {
    // The thread has ended, or ends now: it is joined here.
    stop_media_key_tap();
    if (!result) return tw::Error{kTapThreadGoneText};
  }
  return std::move(*result);
}

void media_key_tap_thread(tw::Sender<tw::Result<void>> started) {
  KeyTap* tap =
      key_tap_create(event_mask_bit(kEventSystemDefined), &media_key_tap_callback, nullptr);
  if (!tap) {
    started.send(tw::Error{kTapCreateFailedText});
    return;
  }
  RunLoopSource* source = key_tap_run_loop_source(tap);
  if (!source) {
    key_tap_release(tap);
    started.send(tw::Error{kTapAttachFailedText});
    return;
  }
  RunLoop* loop = current_run_loop();
  if (!loop) {
    key_tap_release(tap);
    started.send(tw::Error{kNoRunLoopText});
    return;
  }
  run_loop_add_source(loop, source);
  key_tap_enable(tap, true);
  event_tap.store(tap, std::memory_order_release);
  {
    std::lock_guard lock(tap_thread().mutex);
    tap_thread().loop = loop;
  }
  started.send(tw::Result<void>());
  run_loop_run(loop);
  {
    std::lock_guard lock(tap_thread().mutex);
    tap_thread().loop = nullptr;
  }
  event_tap.store(nullptr, std::memory_order_release);
  key_tap_release(tap);
}

void stop_media_key_tap() {
  TapThread& running = tap_thread();
  tw::Thread thread;
  {
    std::lock_guard lock(running.mutex);
    if (running.loop) run_loop_stop(running.loop);
    thread = std::move(running.thread);
  }
  thread.join();
}

KeyEvent* media_key_tap_callback(KeyTap*, uint32_t type, KeyEvent* event, void*) {
  if (type == kEventTapDisabledByTimeout || type == kEventTapDisabledByUserInput) {
    if (KeyTap* tap = event_tap.load(std::memory_order_acquire)) key_tap_enable(tap, true);
    return event;
  }
  if (event->user_data == kOwnEventMarker) return event;
  if (event->type != kEventSystemDefined || event->subtype != kSubtypeAuxControlButtons) {
    return event;
  }
  int key_code = data1_key_code(event->data1);
  if (key_code < kKeyPlay || key_code > kKeyRewind) return event;
  const TapTarget* target = tap_target.load(std::memory_order_acquire);
  if (!target) return event;

  ClassIndex index = class_of(key_code);
  KeyClass& key = key_classes[index];
  if (data1_key_state(event->data1) == kKeyStateDown) {
    bool repeat = key.down.exchange(true, std::memory_order_relaxed);
    if (!repeat) {
      // Decided once per press; auto-repeats follow the first down.
      key.handled = (event->flags & kModifierMask) == 0 &&
                    target->keys_enabled->load(std::memory_order_relaxed);
    }
    if (!key.handled) return event;
    if (index == kPlayClass) {
      if (!repeat) target->engine.send(EngineCommand::PlayPauseKey{});
      return nullptr;
    }
    send_skip(*target, index, false);
    return nullptr;
  }

  key.down.store(false, std::memory_order_relaxed);
  if (!key.handled) return event;
  if (index != kPlayClass) send_skip(*target, index, true);
  return nullptr;
}

void post_media_key(int key_code) {
  // Modifier flags 0xA00 / 0xB00 mirror the key state, as the system's own
  // media key events carry them.
  for (int state : {kKeyStateDown, kKeyStateUp}) {
    KeyEvent event =
        media_key_event(key_code, state, static_cast<uint64_t>(state) << 8, kOwnEventMarker);
    key_tap_post(event);
  }
}

}  // namespace tunewell
