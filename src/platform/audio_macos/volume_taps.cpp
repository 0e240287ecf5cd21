/*
 * Gives each app that is muted or turned down a process tap that silences its own output, and a
 * private aggregate device whose IOProc plays the captured audio back at the wanted gain. The
 * watcher thread sleeps, then compares the wanted volumes with the live taps: it drops those no
 * longer needed and updates or rebuilds the others. Parts are created in the order tap, aggregate
 * device, IOProc, start, and torn down in reverse. The cycle holds the state's mutex throughout,
 * while the IO thread exchanges gain and statistics with it through each tap's TapState.
 */
#include "platform/audio_macos/volume_taps.hpp"

#include <algorithm>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell::audio {

using namespace core_audio;
using tw::json::Value;

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::audio";

void remove_tap(AudioState& state, const std::string& key) {
  auto it = state.taps.find(key);
  if (it == state.taps.end()) return;
  // The tap is moved out and its entry erased before the teardown, so the map does not hold a
  // half-destroyed tap. `key` is not used after the erase, which matters if it refers to the
  // entry's own key.
  VolumeTap tap = std::move(it->second);
  state.taps.erase(it);
  destroy_volume_tap(*state.system.audio, std::move(tap));
}

// The UID of the default output device, none when there is no such device.
std::optional<std::string> output_uid(CoreAudio& audio) {
  AudioObjectID device = kAudioObjectUnknown;
  uint32_t size = sizeof device;
  if (audio.AudioObjectGetPropertyData(
          kAudioObjectSystemObject,
          AudioObjectPropertyAddress{kAudioHardwarePropertyDefaultOutputDevice}, &size,
          &device) != 0 ||
      size != sizeof device) {
    return std::nullopt;
  }
  return audio_string_property(audio, device, kAudioDevicePropertyDeviceUID);
}

// Describes a device with the real output as its one subdevice and its clock master, fed by the
// tap; "drift" asks for the tap to be kept in step with that clock. Building the UID from the
// tap's UID ties each device to its tap.
Value aggregate_description(const std::string& name, const std::string& tap_uid,
                            const std::string& output) {
  Value subdevice = Value::object();
  subdevice.set("uid", output);
  Value tap = Value::object();
  tap.set("uid", tap_uid);
  tap.set("drift", true);
  Value description = Value::object();
  description.set("name", name);
  description.set("uid", "so.orvane.tunewell.volume." + tap_uid);
  description.set("master", output);
  description.set("private", true);
  description.set("tapautostart", true);
  description.set("subdevices", Value(Value::Array{std::move(subdevice)}));
  description.set("taps", Value(Value::Array{std::move(tap)}));
  return description;
}

}  // namespace

// The threshold itself counts as full: 0.99 needs a tap, 0.995 does not unless the app is muted.
bool needs_tap(const AppVolume& volume) {
  return volume.muted || volume.volume < kFullVolume;
}

float gain_of(const AppVolume& volume) {
  return volume.muted ? 0.0f : volume.volume;
}

// Unpacks what layout_word packed: 0x00010002 reads "1x2ch", and 0 reads "0x0ch".
std::string layout_text(uint32_t word) {
  return fmt::format("{}x{}ch", word >> 16, word & 0xffff);
}

namespace {

// The identifiers that bring a process under the app's tap from its first
// sample, also one that starts later: the app key, and each identifier of
// the app's processes that no process of another app reports.
std::vector<std::string> tap_bundle_ids(const std::string& key,
                                        const std::vector<AudioProcess>& listing) {
  std::vector<std::string> ids = {key};
  for (const AudioProcess& process : listing) {
    if (process.key != key || process.bundle_id.empty()) continue;
    // An identifier that another app reports too would draw that app's processes into this tap. If
    // this app's processes report "a" and "helper" and another app also reports "helper", only "a"
    // is kept beside the key.
    const bool shared = std::any_of(listing.begin(), listing.end(), [&](const AudioProcess& other) {
      return other.key != key && other.bundle_id == process.bundle_id;
    });
    if (!shared && std::find(ids.begin(), ids.end(), process.bundle_id) == ids.end()) {
      ids.push_back(process.bundle_id);
    }
  }
  // The key stays first and the rest are sorted, because ensure_volume_tap compares this list with
  // the tap's stored one element by element; a mere change in listing order must not look like a
  // new set.
  std::sort(ids.begin() + 1, ids.end());
  return ids;
}

CATapDescription tap_description(const std::vector<uint32_t>& ids,
                                 const std::vector<std::string>& bundle_ids,
                                 const std::string& output, const std::string& name) {
  // The tap keeps the output's channels and their layout.
  CATapDescription description = CATapDescription::initWithProcesses(ids, output, 0);
  description.bundle_ids = bundle_ids;
  description.name = name;
  description.is_private = true;
  // Without muting, the app would be heard twice: directly, and again through the aggregate
  // device.
  description.mute_behavior = CATapMuted;
  return description;
}

}  // namespace

tw::Result<void> ensure_volume_tap(AudioState& state, const std::string& key,
                                   const std::vector<AudioProcess>& listing) {
  CoreAudio& audio = *state.system.audio;
  const AppVolume wanted = wanted_volume(state, key);
  if (!needs_tap(wanted)) {
    remove_tap(state, key);
    return {};
  }
  std::vector<uint32_t> ids;
  for (const AudioProcess& process : listing) {
    if (process.key == key) ids.push_back(process.object_id);
  }
  // Sorted for the same reason as the bundle IDs: the comparison with `tap.process_ids` depends on
  // order.
  std::sort(ids.begin(), ids.end());
  const std::vector<std::string> bundle_ids = tap_bundle_ids(key, listing);

  const std::optional<std::string> output = output_uid(audio);
  // Returning here leaves a tap that already exists in the map, untouched.
  if (!output) return tw::fail("no audio output device");
  auto info = state.app_infos.find(key);
  const std::string& label = info != state.app_infos.end() ? info->second.name : key;
  const std::string name = "Orvane volume: " + label;
  // A live tap can be kept only on the same output, since its format and its aggregate device were
  // built for that device's UID.
  if (auto live = state.taps.find(key);
      live != state.taps.end() && live->second.output_uid == *output) {
    VolumeTap& tap = live->second;
    if (tap.process_ids != ids || tap.bundle_ids != bundle_ids) {
      // The app's processes changed: the live tap covers the new set in
      // place, without a gap.
      const CATapDescription description = tap_description(ids, bundle_ids, *output, name);
      // The call receives the address and size of this pointer, not of the description, which must
      // therefore live until the call returns.
      const CATapDescription* pointer = &description;
      if (audio.AudioObjectSetPropertyData(tap.tap_id,
                                           AudioObjectPropertyAddress{kAudioTapPropertyDescription},
                                           sizeof pointer, &pointer) == 0) {
        // Stored only on success. After a refusal the old lists remain, the comparison below
        // fails, and the tap is rebuilt.
        tap.process_ids = ids;
        tap.bundle_ids = bundle_ids;
      }
    }
    if (tap.process_ids == ids && tap.bundle_ids == bundle_ids) {
      // Set on each pass, even when the processes are unchanged: this is how a new volume reaches
      // the IO thread without a rebuild.
      tap.state->set_gain(gain_of(wanted));
      return {};
    }
  }
  // Reached when there is no tap, the output changed or the update was refused. The old entry has
  // to go first, since the emplace at the end would not replace it.
  remove_tap(state, key);

  auto permission = state.system.permission->require_capture_permission(key);
  if (!permission) return std::move(permission).take_error();
  TW_INFO(kTarget,
          "{}: creating volume tap on {} audio processes, output {}, capture permission {}", key,
          ids.size(), *output, audio_permission_text(*permission));

  VolumeTap tap;
  tap.process_ids = ids;
  tap.bundle_ids = bundle_ids;
  tap.output_uid = *output;
  // Kept on the heap because the IOProc holds a raw pointer to it: its address stays the same when
  // `tap` is moved into the map.
  tap.state = std::make_unique<TapState>(gain_of(wanted));
  // Tears down the parts made so far and leaves `tap` moved from, so callers must return its
  // result at once.
  auto failed = [&](const char* step, OSStatus status) {
    destroy_volume_tap(audio, std::move(tap));
    return tw::Error{os_status_error(step, status)};
  };

  const CATapDescription description = tap_description(ids, bundle_ids, *output, name);
  if (OSStatus status = audio.AudioHardwareCreateProcessTap(description, &tap.tap_id);
      status != 0) {
    return failed("creating the audio tap", status);
  }
  const std::optional<std::string> tap_uid =
      audio_string_property(audio, tap.tap_id, kAudioTapPropertyUID);
  if (!tap_uid) {
    destroy_volume_tap(audio, std::move(tap));
    return tw::fail("the audio tap has no UID");
  }
  if (OSStatus status = audio.AudioHardwareCreateAggregateDevice(
          aggregate_description(name, *tap_uid, *output), &tap.aggregate_id);
      status != 0) {
    return failed("creating the playback device", status);
  }
  if (OSStatus status = audio.AudioDeviceCreateIOProcID(tap.aggregate_id, volume_tap_ioproc,
                                                        tap.state.get(), &tap.io_proc_id);
      status != 0) {
    return failed("registering the playback callback", status);
  }
  // Started last, because from here on the IO thread may call the IOProc, which needs the finished
  // TapState.
  if (OSStatus status = audio.AudioDeviceStart(tap.aggregate_id, tap.io_proc_id); status != 0) {
    return failed("starting playback", status);
  }
  state.taps.emplace(key, std::move(tap));
  return {};
}

// Undoes the parts in reverse and skips handles that were never filled in, so it also serves a
// half-built tap: if creating the aggregate device fails, only the process tap is destroyed. The
// IOProc must be stopped before the TapState it uses is freed. Statuses are ignored so that one
// failing step does not keep the later ones from running.
void destroy_volume_tap(CoreAudio& audio, VolumeTap tap) {
  if (tap.io_proc_id != nullptr) {
    (void)audio.AudioDeviceStop(tap.aggregate_id, tap.io_proc_id);
    (void)audio.AudioDeviceDestroyIOProcID(tap.aggregate_id, tap.io_proc_id);
  }
  if (tap.aggregate_id != kAudioObjectUnknown) {
    (void)audio.AudioHardwareDestroyAggregateDevice(tap.aggregate_id);
  }
  if (tap.tap_id != kAudioObjectUnknown) (void)audio.AudioHardwareDestroyProcessTap(tap.tap_id);
  // The TapState goes with `tap`, now that the IOProc cannot run.
}

void apply_volumes(AudioState& state, const std::vector<AudioProcess>& listing) {
  std::vector<std::string> wanted;
  for (const auto& [key, volume] : state.volumes) {
    if (needs_tap(volume)) wanted.push_back(key);
  }
  // Keys are collected first because remove_tap erases from `state.taps`, which would invalidate
  // the iterator of a loop over it.
  std::vector<std::string> unwanted;
  for (const auto& [key, tap] : state.taps) {
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) unwanted.push_back(key);
  }
  for (const std::string& key : unwanted) remove_tap(state, key);
  for (const std::string& key : wanted) {
    if (auto made = ensure_volume_tap(state, key, listing); !made) {
      TW_WARN(kTarget, "{}: volume tap failed: {}", key, made.error());
    }
  }
}

namespace {

// The audio layer's announcements that wake the watcher.
constexpr uint32_t kWakeSelectors[] = {kAudioHardwarePropertyProcessObjectList,
                                       kAudioHardwarePropertyDefaultOutputDevice};

// The audio layer's announcement of a new or ended process, or of another
// output: the watcher runs its cycle now rather than at its next period.
OSStatus wake_on_change(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* data) {
  // Only wakes the watcher; the tap work then happens on its thread, under the mutex that
  // volume_watch_cycle takes.
  static_cast<AudioState*>(data)->wake_watcher();
  return 0;
}

}  // namespace

void start_volume_watcher(AudioState& state) {
  if (state.watcher_started) return;
  state.watcher_started = true;
  auto started = state.watcher.start(
      "volume-taps", [&state](const tw::StopSignal& stop) { volume_taps_thread(state, stop); });
  if (!started) {
    TW_WARN(kTarget, "starting the volume watcher failed: {}", started.error());
    // Cleared again so that a later call can retry the start.
    state.watcher_started = false;
    return;
  }
  // stop_volume_watcher removes them before the state can go.
  for (uint32_t selector : kWakeSelectors) {
    (void)state.system.audio->AudioObjectAddPropertyListener(
        kAudioObjectSystemObject, AudioObjectPropertyAddress{selector}, wake_on_change, &state);
  }
}

void volume_watch_cycle(AudioState& state) {
  std::lock_guard lock(state.mutex);
  const bool wanted = std::any_of(state.volumes.begin(), state.volumes.end(),
                                  [](const auto& entry) { return needs_tap(entry.second); });
  // Live taps count as well: once the last app is back at full volume nothing is wanted, but its
  // tap still has to be removed.
  if (wanted || !state.taps.empty()) {
    auto listing = list_audio_processes(state);
    if (!listing) {
      // A failed listing leaves the taps as they are until a later cycle.
      TW_WARN(kTarget, "listing audio processes failed: {}", listing.error());
    } else {
      apply_volumes(state, *listing);
    }
  }
  if (!tw::log::enabled(tw::log::Level::Info)) return;
  for (const auto& [key, tap] : state.taps) {
    TapState& tap_state = *tap.state;
    // Reading and clearing in one step loses no callback counted in between. With Info logging off
    // this is not reached, so the count and the peak build up until a cycle that logs.
    const uint64_t callbacks = tap_state.callbacks.exchange(0, std::memory_order_relaxed);
    const float peak = std::bit_cast<float>(tap_state.peak.exchange(0, std::memory_order_relaxed));
    TW_INFO(kTarget,
            "{}: volume tap: {} callbacks, input peak {:.4f}, in {}, out {}, gain {:.2f}, "
            "capture permission {}",
            key, callbacks, peak, layout_text(tap_state.in_layout.load(std::memory_order_relaxed)),
            layout_text(tap_state.out_layout.load(std::memory_order_relaxed)), tap_state.gain(),
            audio_permission_text(state.system.permission->audio_capture_permission()));
  }
}

// Call it without the mutex: a cycle may be waiting for it, and the join would then never return.
// `watcher_started` stays true, which is what makes a later start_volume_watcher do nothing.
void stop_volume_watcher(AudioState& state) {
  for (uint32_t selector : kWakeSelectors) {
    (void)state.system.audio->AudioObjectRemovePropertyListener(
        kAudioObjectSystemObject, AudioObjectPropertyAddress{selector}, wake_on_change, &state);
  }
  state.stop_watcher_sleep();
  state.watcher.stop_and_join();
}

void volume_taps_thread(AudioState& state, const tw::StopSignal& stop) {
  // Sleeps before the first cycle, and checks `stop` after each sleep so that a stop during it
  // starts no further cycle.
  while (state.sleep_watcher(state.system.watch_period) && !stop.stopped()) {
    volume_watch_cycle(state);
  }
}

}  // namespace tunewell::audio
