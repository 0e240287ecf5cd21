/*
 * Resolves the audio layer's process objects to app keys, merges them into the rows the mixer page
 * shows, and carries out volume and mute changes. A change is stored as the wanted state first;
 * then either the live tap gets a new gain or a fresh listing is used to make the tap match.
 * Listing the apps also applies the stored volumes, so reading and writing meet in the same
 * record. The command bodies take state.mutex themselves, while the listing and the wanted-volume
 * helpers rely on their caller holding it. The watcher's sleep uses a separate lock, so a wake
 * never waits for a running command.
 */
#include "platform/audio_macos/audio_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "engine/artwork.hpp"
#include "engine/names.hpp"
#include "platform/audio_macos/volume_taps.hpp"
#include "support/utf8.hpp"

namespace tunewell::audio {

using namespace core_audio;
using tw::json::Value;

namespace {

constexpr const char* kListingStep = "listing audio processes";

// The shortest decimal that reads back as the same f32.
Value f32_value(float value) {
  // Going through text keeps widening noise out of the JSON: 0.1f cast straight to double would be
  // about 0.10000000149, while the text "0.1" parses to plain 0.1.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  double wide = value;
  std::from_chars(text, end, wide);
  return Value(wide);
}

// The size is the buffer's capacity going in and the bytes written coming out. Callers check both
// the status and the size, since a short answer would leave the value partly filled.
template <class T>
OSStatus read_value(CoreAudio& audio, AudioObjectID object, uint32_t selector, T& value,
                    uint32_t& size) {
  size = sizeof(T);
  return audio.AudioObjectGetPropertyData(object, AudioObjectPropertyAddress{selector}, &size,
                                          &value);
}

}  // namespace

Value to_json(const AudioApp& app) {
  Value out = Value::object();
  out.set("id", app.id);
  out.set("name", app.name);
  out.set("exe", app.exe);
  out.set("icon", app.icon ? Value(*app.icon) : Value());
  out.set("volume", f32_value(app.volume));
  out.set("muted", app.muted);
  out.set("peak", f32_value(app.peak));
  return out;
}

Value to_json(const std::vector<AudioApp>& apps) {
  Value out = Value::array();
  for (const AudioApp& app : apps) out.push(to_json(app));
  return out;
}

namespace {
std::mutex installed_mutex;
std::shared_ptr<AudioState> installed;  // guarded by installed_mutex
}  // namespace

std::shared_ptr<AudioState> audio_state() {
  // The lock is held while the state is built, so two first callers cannot make two records.
  // default_audio_system() therefore must not call back into this function.
  std::lock_guard lock(installed_mutex);
  if (!installed) installed = std::make_shared<AudioState>(default_audio_system());
  return installed;
}

std::shared_ptr<AudioState> existing_audio_state() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

void install_audio_state(std::shared_ptr<AudioState> state) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(state);
}

std::string os_status_error(std::string_view step, OSStatus status) {
  if (status == kAudioHardwareNotRunningError) {
    return fmt::format("{} failed: {}", step, kSoundServerMissing);
  }
  return fmt::format("{} failed (OSStatus {})", step, status);
}

std::optional<std::string> audio_string_property(CoreAudio& audio, AudioObjectID object,
                                                 uint32_t selector) {
  // On success the string reference belongs to this function: its bytes are copied into the result
  // before the release.
  CFStringRef string = nullptr;
  uint32_t size = sizeof string;
  const OSStatus status = audio.AudioObjectGetPropertyData(
      object, AudioObjectPropertyAddress{selector}, &size, &string);
  if (status != 0 || size != sizeof string || string == nullptr) return std::nullopt;
  std::string text = tw::utf8_lossy(string->bytes);
  CFRelease(string);
  return text;
}

// The watcher works on this record, so it has to be stopped before the members are destroyed.
AudioState::~AudioState() { stop_volume_watcher(*this); }

void AudioState::wake_watcher() {
  {
    // Setting the flag under the lock keeps a wake from slipping in between the watcher's check of
    // the condition and its wait.
    std::lock_guard lock(wake_mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool AudioState::sleep_watcher(std::chrono::milliseconds period) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, period, [&] { return woken_ || stopping_; });
  // Clearing the flag uses up the wake, so several wakes during one cycle cause a single early
  // return. The stop flag is never cleared, which makes every later sleep return false at once.
  woken_ = false;
  return !stopping_;
}

void AudioState::stop_watcher_sleep() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

float rounded_volume(float volume) {
  // For example 0.337 becomes 33.7, then 34, then 0.34. Only the rows for the page are rounded;
  // the stored volume keeps its full precision.
  const float scaled = volume * 100.0f;
  return std::round(scaled) / 100.0f;
}

AppVolume wanted_volume(const AudioState& state, const std::string& key) {
  // An app that was never adjusted reads as full volume and unmuted, and looking it up adds no
  // entry.
  auto it = state.volumes.find(key);
  return it != state.volumes.end() ? it->second : AppVolume{};
}

void store_app_volume(AudioState& state, const std::string& key, bool muted, float volume) {
  // The parameters run muted then volume, the reverse of the fields of AppVolume.
  state.volumes[key] = AppVolume{volume, muted};
}

tw::Result<std::vector<AudioProcess>> list_audio_processes(AudioState& state) {
  CoreAudio& audio = *state.system.audio;
  const int32_t own_pid = state.system.own_pid;
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyProcessObjectList};

  uint32_t size = 0;
  if (OSStatus status = audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, list, &size);
      status != 0) {
    return tw::Error{os_status_error(kListingStep, status)};
  }
  // The list is read in two calls and may change between them. With 12 bytes announced there is
  // room for 3 objects; if the second call writes only 8, the list is cut to 2, so no zero filler
  // is taken for a process.
  std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID), 0);
  if (!objects.empty()) {
    uint32_t got = static_cast<uint32_t>(objects.size() * sizeof(AudioObjectID));
    if (OSStatus status =
            audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, list, &got, objects.data());
        status != 0) {
      return tw::Error{os_status_error(kListingStep, status)};
    }
    objects.resize(std::min<std::size_t>(got / sizeof(AudioObjectID), objects.size()));
  }

  std::vector<AudioProcess> listing;
  for (AudioObjectID object : objects) {
    std::string key;
    std::string own_id;
    // Key and bundle identifier are resolved once per process object and then reused. Both maps
    // are filled and trimmed together, so an object found in one is present in the other.
    if (auto known = state.process_keys.find(object); known != state.process_keys.end()) {
      key = known->second;
      own_id = state.process_bundle_ids[object];
    } else {
      int32_t pid = 0;
      uint32_t pid_size = 0;
      if (read_value(audio, object, kAudioProcessPropertyPID, pid, pid_size) != 0 ||
          pid_size != 4) {
        // A process whose pid cannot be read is left out without failing the whole listing. It is
        // not cached, so the next listing tries it again.
        continue;
      }
      // A helper process is counted under the application responsible for it; without a usable
      // answer the process stands for itself.
      int32_t responsible = state.system.responsible_pid ? state.system.responsible_pid(pid) : 0;
      if (responsible <= 0) responsible = pid;
      if (pid == own_pid || responsible == own_pid) continue;

      std::optional<RunningApp> app;
      if (state.system.workspace) {
        app = state.system.workspace->running_application(responsible);
        if (!app) app = state.system.workspace->running_application(pid);
      }
      own_id = audio_string_property(audio, object, kAudioProcessPropertyBundleID).value_or("");
      // An application without a bundle identifier falls back to the process's own. With neither
      // there is nothing to store a volume under, so the process is skipped.
      key = app && app->bundle_id ? *app->bundle_id : own_id;
      if (key.empty()) continue;

      // The first process seen for a key settles the app's name and icon. Without a running
      // application the key serves as the name and regular stays false, so such an app is shown
      // only while it plays.
      if (!state.app_infos.count(key)) {
        AppInfo info;
        if (app) {
          info.name = app->localized_name.value_or(key);
          info.icon = app_icon_data_url(*state.system.workspace, *app);
          info.regular = app->regular;
        } else {
          info.name = key;
        }
        state.app_infos.emplace(key, std::move(info));
      }
      state.process_keys[object] = key;
      state.process_bundle_ids[object] = own_id;
    }
    uint32_t running = 0;
    uint32_t running_size = 0;
    // Read afresh for cached processes too, because output starts and stops; a failed read counts
    // as not running.
    const bool is_running = read_value(audio, object, kAudioProcessPropertyIsRunningOutput, running,
                                       running_size) == 0 &&
                            running_size == 4 && running != 0;
    listing.push_back(AudioProcess{std::move(key), object, is_running, std::move(own_id)});
  }

  // Objects that left the listing are forgotten, so an id that turns up again later is resolved
  // anew instead of inheriting an old key. Volumes and app infos stay.
  std::unordered_set<AudioObjectID> listed;
  for (const AudioProcess& process : listing) listed.insert(process.object_id);
  std::erase_if(state.process_keys, [&](const auto& entry) { return !listed.count(entry.first); });
  std::erase_if(state.process_bundle_ids,
                [&](const auto& entry) { return !listed.count(entry.first); });
  return listing;
}

tw::Result<std::vector<AudioApp>> list_audio_apps(AudioState& state) {
  std::lock_guard lock(state.mutex);
  auto listing = list_audio_processes(state);
  if (!listing) return std::move(listing).take_error();

  std::vector<AudioApp> apps;
  std::unordered_map<std::string, std::size_t> index;
  for (const AudioProcess& process : *listing) {
    const float playing = process.running ? 1.0f : 0.0f;
    // Several processes of one app share a row: one silent (0) and one playing (1) give a single
    // row with peak 1.
    if (auto seen = index.find(process.key); seen != index.end()) {
      AudioApp& app = apps[seen->second];
      app.peak = std::max(app.peak, playing);
      continue;
    }
    auto info = state.app_infos.find(process.key);
    if (info == state.app_infos.end()) continue;
    const AppVolume wanted = wanted_volume(state, process.key);
    index.emplace(process.key, apps.size());
    apps.push_back(AudioApp{process.key, info->second.name, process.key, info->second.icon,
                            rounded_volume(wanted.volume), wanted.muted, playing});
  }
  // Background apps appear only while they play; ordinary apps stay listed when silent. The
  // look-up cannot miss, since rows are made only for keys found in app_infos.
  std::erase_if(apps, [&](const AudioApp& app) {
    return !(app.peak > 0.0f) && !state.app_infos.at(app.id).regular;
  });
  sort_audio_apps(apps);
  // Gets the full listing rather than the rows, so processes of apps just dropped from the answer
  // are still included.
  apply_volumes(state, *listing);
  return apps;
}

namespace {

// The shared path of set_app_volume and set_app_mute once the new wanted
// state is stored: the live tap's gain in place when it stays, else a
// listing and the tap made to match (restoring `previous` when that fails).
tw::Result<void> apply_wanted(AudioState& state, const std::string& key, const AppVolume& previous,
                              const AppVolume& next) {
  // Storing the gain is enough here: the IO thread reads it atomically, so neither a listing nor a
  // rebuilt tap is needed.
  if (auto tap = state.taps.find(key); tap != state.taps.end() && needs_tap(next)) {
    tap->second.state->set_gain(gain_of(next));
    return {};
  }
  auto listing = list_audio_processes(state);
  if (!listing) return std::move(listing).take_error();
  auto made = ensure_volume_tap(state, key, *listing);
  // Puts the old values back so that the page does not show a volume that never took effect.
  if (!made) store_app_volume(state, key, previous.muted, previous.volume);
  start_volume_watcher(state);
  return made;
}

}  // namespace

tw::Result<void> apply_app_volume(AudioState& state, const std::string& key, float volume) {
  // The negated test is what catches NaN, which fails every comparison. So -0.5 and NaN become 0,
  // and 1.7 becomes 1.
  if (!(volume > 0.0f)) volume = 0.0f;  // NaN too
  if (volume > 1.0f) volume = 1.0f;
  std::lock_guard lock(state.mutex);
  // Read before the store below overwrites it, both to keep the mute flag and to have something to
  // go back to.
  const AppVolume previous = wanted_volume(state, key);
  const AppVolume next{volume, previous.muted};
  store_app_volume(state, key, next.muted, next.volume);
  return apply_wanted(state, key, previous, next);
}

tw::Result<void> apply_app_mute(AudioState& state, const std::string& key, bool muted) {
  std::lock_guard lock(state.mutex);
  const AppVolume previous = wanted_volume(state, key);
  // The volume survives muting: an app at 0.4 that is muted and unmuted comes back at 0.4.
  const AppVolume next{previous.volume, muted};
  store_app_volume(state, key, next.muted, next.volume);
  return apply_wanted(state, key, previous, next);
}

bool audio_app_order(const AudioApp& a, const AudioApp& b) {
  const bool a_playing = a.peak > 0.0f;
  const bool b_playing = b.peak > 0.0f;
  // Playing outranks the name, so a playing "Zeta" comes before a silent "alpha".
  if (a_playing != b_playing) return a_playing;
  return lower_case(a.name) < lower_case(b.name);  // byte order; a prefix first
}

void sort_audio_apps(std::vector<AudioApp>& apps) {
  // Stable, so apps that compare equal keep the order of the listing and do not swap places
  // between refreshes of the same list.
  std::stable_sort(apps.begin(), apps.end(), audio_app_order);
}

}  // namespace tunewell::audio
