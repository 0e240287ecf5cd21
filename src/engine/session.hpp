// The two views of a media session: `Session`, the short record every engine
// decision uses (answered by get_sessions), and `NowPlaying`, the full record
// the mixer panel shows (answered by get_now_playing).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tunewell {

// JSON keys in this order: appId, title, playing, canSeek, canSkip,
// positionMs, durationMs, isCurrent, episode.
struct Session {
  std::string app_id;
  std::string title;
  bool playing = false;
  bool can_seek = false;
  bool can_skip = false;
  std::optional<uint64_t> position_ms;
  std::optional<uint64_t> duration_ms;
  bool is_current = false;  // the system's own now-playing session
  bool episode = false;     // long-form media: jumps instead of skips
};

// JSON keys in this order: appId, appName, appIcon, title, artist, artId,
// playing, canPlayPause, canNext, canPrev, canSeek, positionMs, durationMs,
// rate, canSetRate, backSeconds, forwardSeconds, keyTarget. `is_current` and
// `own_idle` stay inside the engine.
struct NowPlaying {
  std::string app_id;
  std::string app_name;
  std::optional<std::string> app_icon;
  std::string title;
  std::string artist;
  std::optional<std::string> art_id;
  bool playing = false;
  bool can_play_pause = false;
  bool can_next = false;
  bool can_prev = false;
  bool can_seek = false;
  std::optional<uint64_t> position_ms;
  std::optional<uint64_t> duration_ms;
  std::optional<double> rate;  // written as null unless finite
  bool can_set_rate = false;
  uint32_t back_seconds = 0;
  uint32_t forward_seconds = 0;
  bool key_target = false;

  bool is_current = false;
  // How long ago the session last played by its own report.
  std::optional<std::chrono::milliseconds> own_idle;
};

}  // namespace tunewell
