// MPRIS players as now-playing clients: identity, state, the now-playing
// info built from it, the current now-playing application and commands.
// Everything here runs on the bus thread (see bus.hpp) unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.hpp"
#include "mediaremote.h"

struct MRPlayerPath {
  const MRNowPlayingClient* client;
};

struct MRNowPlayingClient {
  std::string bus_name;
  std::string bundle_id;
  std::string parent_id;  // empty when the player has none
  int pid = 0;
  MRPlayerPath path{this};
};

namespace mr {

// Splits a player's bus name into its entry id and instance suffix:
// "org.mpris.MediaPlayer2.mpv.instance42" -> {"mpv", ".instance42"}.
struct BusNameParts {
  std::string name;
  std::string instance;  // empty or ".instance..."
};
BusNameParts split_bus_name(const std::string& bus_name);

// The identifiers of a player from its bus name and DesktopEntry: the entry
// id (else the bus name's) with the instance suffix kept.
struct Identity {
  std::string bundle_id;
  std::string parent_id;
};
Identity identity_for(const std::string& bus_name, const std::string& desktop_entry);

// The client object of a player, interned for the life of the process (one
// per bus name and process id). Null when the player has gone.
const MRNowPlayingClient* client_for(sd_bus* bus, const std::string& bus_name);
std::vector<const MRNowPlayingClient*> all_clients(sd_bus* bus);
const MRPlayerPath* path_for(const MRNowPlayingClient* client);

// The Player interface's properties at one moment.
struct PlayerState {
  std::string status;  // "Playing", "Paused", "Stopped" or empty
  BusDict metadata;
  std::optional<int64_t> position_us;
  double rate = 1.0;
  std::optional<bool> shuffle;
  std::optional<std::string> loop_status;
  bool can_seek = false;
  double read_at = 0;  // seconds since 1970
};
std::optional<PlayerState> read_state(sd_bus* bus, const std::string& bus_name);
// The same without waiting: `done` gets the state (none when the player did
// not answer in time) later on the bus thread. Reads of one player that
// overlap share one round trip.
void read_state_async(sd_bus* bus, const std::string& bus_name,
                      std::function<void(const std::optional<PlayerState>&)> done);
// PlaybackStatus ("" without an answer), from a state read in the last
// 250 ms or on its way when there is one; `done` runs on the bus thread.
void playback_status_async(sd_bus* bus, const std::string& bus_name,
                           std::function<void(const std::string&)> done);
int playback_state(const std::string& status);

// The now-playing info dictionary of a player state.
class Info {
 public:
  Info(const PlayerState& state, const MRNowPlayingClient* client, bool with_artwork);
  const MRValue* root() const { return &root_; }

 private:
  void add(const char* key, MRValue value);
  void add_text(const char* key, const std::string& text);
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<MRValue> entries_;
  MRValue root_{};
};

// The current now-playing application: the override target while one is in
// place (none when it has no player), else the player that plays (the first
// in name order when several do), else the last one seen playing, else the
// first one.
const MRNowPlayingClient* current_client(sd_bus* bus);

// Commands and settings; the result is an MRSendCommandError code.
int send_command(sd_bus* bus, const std::string& bus_name, int command);
bool set_elapsed_time(sd_bus* bus, const std::string& bus_name, double seconds);

// The per-user override and the last player seen playing, kept in files of
// the user's runtime folder, one pair per session bus.
struct Override {
  bool enabled = false;
  std::string app;
};
Override load_override(sd_bus* bus);
void store_override(sd_bus* bus, const Override& value);

// Artwork bytes and MIME type from a "file:" or "data:" address.
struct Artwork {
  std::string mime_type;
  std::string bytes;
};
std::optional<Artwork> read_artwork(const std::string& url);

}  // namespace mr
