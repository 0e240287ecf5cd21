// Volume taps: building and tearing down the tap of one app, reconciling
// all taps with the wanted volumes, and the `volume-taps` thread that does
// it every 2 s, and at once when the audio layer announces a new or ended
// process or another output. Everything here runs with the AudioState lock
// held, except the watcher's sleep.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_macos/audio_state.hpp"

namespace tunewell::audio {

// An unmuted app at this volume or above needs no tap.
inline constexpr float kFullVolume = 0.995f;

bool needs_tap(const AppVolume& volume);
float gain_of(const AppVolume& volume);

// Makes the app's tap match its wanted state: none when it needs none;
// else a tap over its processes (none yet is fine: the tap takes the app's
// next one from its first sample), changed in place when they change,
// rebuilt when the output changed, and given the app's gain.
tw::Result<void> ensure_volume_tap(AudioState& state, const std::string& key,
                                   const std::vector<AudioProcess>& listing);

// Stops and removes whatever parts of the tap exist, then frees it.
void destroy_volume_tap(core_audio::CoreAudio& audio, VolumeTap tap);

// Removes the taps nobody wants and ensures the wanted ones; failures are
// logged and the others go on.
void apply_volumes(AudioState& state, const std::vector<AudioProcess>& listing);

// Starts the `volume-taps` thread once. The caller holds the lock.
void start_volume_watcher(AudioState& state);

// Ends the `volume-taps` thread and joins it; no later start starts it
// again. The caller does not hold the lock.
void stop_volume_watcher(AudioState& state);

// One watcher cycle after its sleep: takes the lock itself.
void volume_watch_cycle(AudioState& state);

// Body of the `volume-taps` thread: a cycle every watch period until `stop`.
void volume_taps_thread(AudioState& state, const tw::StopSignal& stop);

}  // namespace tunewell::audio
