// The state of the `media-engine` thread. Owned by that thread alone and
// never shared: nothing here takes a lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/command.hpp"
#include "engine/sources.hpp"

namespace tunewell {

// Play history of one listed session.
struct PlayRecord {
  Instant first_seen;                    // first update that listed it
  std::optional<Instant> last_playing;   // last update that saw it playing
  std::optional<Instant> playing_since;  // start of its current or last run
  bool was_playing = false;              // playing at the last update
};

// The last successful seek; repeated jumps within 2.5 s add up from it.
struct LastSeek {
  std::string app_id;
  std::chrono::nanoseconds target{0};
  Instant at;
  bool was_playing = false;
};

// A next/previous key that is down.
struct SkipPress {
  Instant pressed_at;
  Instant last_event_at;
  SkipDirection direction = SkipDirection::Next;
  bool hold_fired = false;
};

enum class Gesture { Tap, Hold };

// One reported action, as the settings window lists it.
struct ActionReport {
  std::string summary;
  std::optional<std::string> app_id;
  std::optional<std::string> title;
};

// Name and icon of an adapter client's app, looked up once per app key.
struct ClientApp {
  std::string name;
  std::optional<std::string> icon;  // PNG data URL
};

struct EngineState {
  EngineSources sources;
  std::shared_ptr<LiveSettings> live_settings;

  // Session id -> bundle that override commands for it go to.
  std::map<std::string, std::string> override_bundles;
  // App key -> name and icon of an adapter client's app.
  std::map<std::string, ClientApp> client_apps;
  // Bundle -> 64-pixel PNG data URL of the system now-playing app's icon.
  std::map<std::string, std::string> system_icons;

  std::optional<LastSeek> last_seek;
  std::optional<std::string> pinned;
  std::optional<Instant> pinned_unseen_since;
  Instant next_refresh;
  std::optional<SkipPress> skip_press;
  std::unordered_map<std::string, PlayRecord> last_played;
  std::unordered_map<std::string, bool> dismissed;  // value: seen paused since
  std::function<void(const ActionReport&)> on_action;

  Instant now() const;
  int64_t wall_ms() const;
  // A copy of the live settings, taken under their read lock.
  Settings settings() const;
};

}  // namespace tunewell
