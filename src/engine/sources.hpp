// What the now-playing engine reads and drives, each behind a small interface.
//
// The engine never knows which backend answers: the system now-playing
// reader and the adapter clients come from the adapter backend, the tab
// source from the browser-tab server, the key poster from the media-key
// backend, the workspace from the platform layer and the event emitter from
// the webview shell. Unit tests put fakes in their place.
//
// Threads: every method below is called on the `media-engine` thread only,
// unless its comment says otherwise. A missing source (a null pointer in
// `EngineSources`) is not an error: the lists are then shorter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/image.hpp"
#include "support/instant.hpp"
#include "support/result.hpp"

namespace tunewell {

using tw::Instant;

// The clocks the engine reads: the monotonic clock (the one the key tap
// stamps its events with) and the wall clock for tab positions.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch; 0 when the clock is before it.
  virtual int64_t wall_ms() const = 0;
};

// steady_clock and system_clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  int64_t wall_ms() const override;
};

using tw::Image;

// The latest state of the system's current now-playing app. Every field may
// be missing. The images are shared, not copied, by every copy of a state.
struct ReaderState {
  std::optional<double> elapsed_seconds;
  // When `elapsed_seconds` was true: microseconds since the Unix epoch.
  std::optional<int64_t> elapsed_at_us;
  std::optional<double> playback_rate;
  std::optional<double> duration_seconds;
  std::shared_ptr<const Image> artwork;
  std::shared_ptr<const Image> app_icon;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_name;
  std::optional<bool> playing;
};

// The system now-playing reader: keeps the latest state of the current
// now-playing app and sends it commands.
class NowPlayingReader {
 public:
  virtual ~NowPlayingReader() = default;
  // A copy of the latest state; nullopt when there is no current app or
  // the reader does not know it (before its first report, while it
  // restarts). Never waits on the reader's own work (the state is copied
  // under the reader's lock).
  virtual std::optional<ReaderState> state() const = 0;
  // Sends a command (below 10: 2 toggles play/pause, 4 next, 5 previous) and
  // waits for it; the error says why it failed.
  virtual tw::Result<void> send(unsigned command) = 0;
  // Seeks the current app to a position in whole microseconds and waits;
  // the error says why it failed.
  virtual tw::Result<void> seek(uint64_t position_us) = 0;
};

// One now-playing app as the adapter reports it; every member is optional.
struct Client {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> parent_application_bundle_identifier;
  std::optional<int32_t> process_identifier;
  bool playing = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<double> duration;
  std::optional<double> elapsed_time_now;
  std::optional<double> elapsed_time;
  std::optional<double> playback_rate;
  std::optional<std::string> artwork_mime_type;
  std::optional<std::string> artwork_data;
};

// The unpacked adapter: reads every app's session, drives any app through a
// short Now Playing override. Absent when unpacking failed.
class AdapterClients {
 public:
  virtual ~AdapterClients() = default;
  // Every app's sessions without artwork, served from a short cache; an
  // empty list when the read fails (the backend logs and backs off).
  virtual std::vector<Client> read_all_clients() = 0;
  // The same list for display only (the panel's once-a-second poll), which
  // may be served from an older cache entry so that not every poll reads.
  virtual std::vector<Client> read_all_clients_to_show() { return read_all_clients(); }
  // Starts the all-apps read in the background when the cache would not
  // answer one now, so that a read soon after finds it done or under way.
  virtual void prefetch_all_clients() {}
  // One app's sessions ("*": every app), with or without artwork.
  virtual tw::Result<std::vector<Client>> query(const std::string& bundle_id,
                                                bool with_artwork) = 0;
  // Sends a command text to one app, with an optional seek position in
  // seconds; invalidates the all-apps cache.
  virtual tw::Result<void> override_send(const std::string& bundle_id, const std::string& command,
                                         std::optional<double> seek_seconds) = 0;
};

// One media tab as the browser extension reports it.
struct MediaTab {
  uint64_t tab_id = 0;
  std::string url;
  std::string title;
  std::string artist;
  std::optional<std::string> artwork_url;
  bool playing = false;
  uint64_t position_ms = 0;
  std::optional<uint64_t> duration_ms;
  double playback_rate = 1.0;
  int64_t updated_at = 0;
  std::optional<int64_t> last_played_at;
  bool can_seek = false;
  bool can_next = false;
  bool can_prev = false;
};

// One tab of a snapshot: its session id "{browser key}!tab{tab id}" and a
// copy of the tab.
struct TabSession {
  std::string id;
  MediaTab tab;
};

// A control request to one tab; the tab source turns it into the
// "media.control" payload ({"action": ..., "positionMs"?, "rate"?}).
struct TabAction {
  std::string action;  // play, pause, next, previous, seek, setRate, focus
  std::optional<uint64_t> position_ms;
  std::optional<double> rate;
};

// Browser tabs and tab requests.
class TabSource {
 public:
  virtual ~TabSource() = default;
  // Every reported tab, sorted by session id (byte order, stable).
  virtual std::vector<TabSession> tab_snapshot() = 0;
  // Sends one request to the tab and waits for its answer (at most 2.5 s).
  virtual tw::Result<void> tab_request(const std::string& session_id, const TabAction& action) = 0;
};

// Posts synthetic media keys that the key tap lets through.
class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  // One press (down, then up): 16 play/pause, 17 next, 18 previous.
  virtual void post_media_key(int key_code) = 0;
};

// A running application as the workspace sees it.
struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundle_id;       // the desktop entry id on Linux
  std::optional<std::string> localized_name;  // the display name
  bool regular = false;                       // an ordinary app with a window
  std::optional<std::string> icon;            // what `app_icon` renders from
};

// The desktop: frontmost app, running apps, their icons. May be called from
// any thread; implementations keep no state that needs the caller's care.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Bundle identifier of the frontmost application, if known.
  virtual std::optional<std::string> frontmost_bundle_id() = 0;
  // The application of a process, if it is one.
  virtual std::optional<RunningApp> running_application(int32_t pid) = 0;
  // The application's icon rendered to fit `size` x `size` pixels.
  virtual std::optional<Image> app_icon(const RunningApp& app, uint32_t size) = 0;
};

// Delivers events to every window of the front end.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is one JSON text ("null" for none). Failures are the
  // emitter's own business. Called from any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// The sources an engine runs with. Null members are missing sources.
struct EngineSources {
  std::shared_ptr<NowPlayingReader> reader;
  std::shared_ptr<AdapterClients> adapter;
  std::shared_ptr<TabSource> tabs;
  std::shared_ptr<KeyPoster> keys;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const Clock> clock;  // null: SystemClock
  // Maps a process to the one responsible for it (0 or less: none); null
  // when the system has no such function.
  std::function<int32_t(int32_t)> responsible_pid;
};

}  // namespace tunewell
