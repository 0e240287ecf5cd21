// The per-app volume mixer's one shared record, the listing of the audio
// processes and their grouping into apps, and the bodies of the commands
// get_audio_apps, set_app_volume and set_app_mute.
//
// The AudioState lock guards the whole record. Each command body and each
// cycle of the `volume-taps` thread holds it for its whole run (listing,
// application look-ups, icons, tap building, the permission gate), so they
// run strictly one after another. The IO thread never takes it.
//
// An app is known by its key: the bundle identifier of the application
// responsible for an audio process, else the identifier the audio layer
// reports for the process. Keys compare byte for byte.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sources.hpp"
#include "platform/audio_macos/capture_permission.hpp"
#include "platform/audio_macos/tap_state.hpp"
#include "platform/linux/core_audio.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/thread.hpp"

namespace tunewell::audio {

struct AppVolume {
  float volume = 1.0f;  // 0 to 1
  bool muted = false;
};

struct AppInfo {
  std::string name;
  std::optional<std::string> icon;  // PNG data URL
  bool regular = false;             // an ordinary app with windows
};

// One entry of a listing; never stored.
struct AudioProcess {
  std::string key;
  uint32_t object_id = 0;
  bool running = false;   // the process runs audio output now
  std::string bundle_id;  // the identifier the audio layer reports for the process itself
};

// One element of the get_audio_apps answer.
struct AudioApp {
  std::string id;
  std::string name;
  std::string exe;  // the key again
  std::optional<std::string> icon;
  float volume = 1.0f;  // rounded to hundredths
  bool muted = false;
  float peak = 0.0f;  // 1 while a process of the app runs output, else 0
};
tw::json::Value to_json(const AudioApp& app);
tw::json::Value to_json(const std::vector<AudioApp>& apps);

// What the mixer runs on.
struct AudioSystem {
  std::shared_ptr<core_audio::CoreAudio> audio;
  std::shared_ptr<Workspace> workspace;             // null: no application look-ups
  std::function<int32_t(int32_t)> responsible_pid;  // null: the system has none
  std::shared_ptr<CapturePermission> permission;
  int32_t own_pid = getpid();
  std::chrono::milliseconds watch_period{2000};  // the volume-taps cycle
};

// The real system of this platform.
AudioSystem default_audio_system();

struct AudioState : std::enable_shared_from_this<AudioState> {
  explicit AudioState(AudioSystem audio_system) : system(std::move(audio_system)) {}
  // Stops the watcher (stop_volume_watcher) before anything it uses goes.
  ~AudioState();

  const AudioSystem system;

  std::mutex mutex;  // the AudioState lock; guards everything below
  std::unordered_map<std::string, AppVolume> volumes;  // never shrinks
  std::unordered_map<std::string, VolumeTap> taps;
  std::unordered_map<std::string, AppInfo> app_infos;      // never refreshed
  std::unordered_map<uint32_t, std::string> process_keys;  // process object -> key
  // process object -> its own bundle identifier; trimmed with process_keys
  std::unordered_map<uint32_t, std::string> process_bundle_ids;
  bool watcher_started = false;

  // Wakes the watcher before its period ends (the audio layer announced a
  // change). Its own lock, never held with any other.
  void wake_watcher();
  // The watcher's sleep: `period`, or until woken. Answers at once when it
  // was woken meanwhile; false, at once, once the watcher is stopped.
  bool sleep_watcher(std::chrono::milliseconds period);
  // Ends every sleep_watcher, for good.
  void stop_watcher_sleep();

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;     // guarded by wake_mutex_
  bool stopping_ = false;  // guarded by wake_mutex_

 public:
  // The `volume-taps` thread once started; stopped and joined by
  // stop_volume_watcher, at the latest when the state goes. Last, so that it
  // goes first.
  tw::ThreadGroup watcher;
};

// The process's AudioState, built on first use from default_audio_system()
// and never freed. Any thread.
std::shared_ptr<AudioState> audio_state();
// The process's AudioState when it has been made; null otherwise. Any
// thread.
std::shared_ptr<AudioState> existing_audio_state();
// Puts `state` in its place before the first use (tests).
void install_audio_state(std::shared_ptr<AudioState> state);

// "{step} failed (OSStatus {status})"; a missing sound server is named.
std::string os_status_error(std::string_view step, core_audio::OSStatus status);

// A string-valued property read as UTF-8 (invalid bytes become U+FFFD);
// none when the read fails or gives no string.
std::optional<std::string> audio_string_property(core_audio::CoreAudio& audio,
                                                 core_audio::AudioObjectID object,
                                                 uint32_t selector);

// The caller holds the lock. Fills app_infos and process_keys.
tw::Result<std::vector<AudioProcess>> list_audio_processes(AudioState& state);

// Bodies of the three commands; each takes the lock.
tw::Result<std::vector<AudioApp>> list_audio_apps(AudioState& state);
tw::Result<void> apply_app_volume(AudioState& state, const std::string& key, float volume);
tw::Result<void> apply_app_mute(AudioState& state, const std::string& key, bool muted);

// The caller holds the lock.
void store_app_volume(AudioState& state, const std::string& key, bool muted, float volume);
AppVolume wanted_volume(const AudioState& state, const std::string& key);

// Playing apps first, then by lower-cased name.
bool audio_app_order(const AudioApp& a, const AudioApp& b);
void sort_audio_apps(std::vector<AudioApp>& apps);

// volume x 100 rounded half away from zero, / 100, all in f32.
float rounded_volume(float volume);

}  // namespace tunewell::audio
