/*
 * Turns what MPRIS players report over D-Bus into client identities, playback info and command
 * results. Players become interned clients, keyed by bus name and process id, whose pointers can
 * be kept. Reads of a player's state go through one conversion that also fills a short-lived
 * cache, and concurrent asynchronous reads of the same player share one request. The info builder
 * lays that state out as a flat key and value array with the texts it points to, adding artwork
 * decoded from the player's art address when asked. The cache and the table of pending reads have
 * no lock and belong to the bus thread; the client registry has a mutex.
 */
#include "players.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "unanswered.hpp"
#include "user_state.hpp"

namespace mr {

namespace {

constexpr const char* kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr size_t kMaxArtworkBytes = 16 * 1024 * 1024;
// Base64 turns 3 bytes into 4 characters: 16,777,216 bytes give 5,592,405 whole groups, or
// 22,369,620 characters, plus 4 for the last partial group. The remaining 256 leave room for the
// header before the payload. If the cap on artwork is raised alone, this stops the build, because
// longer addresses would be dropped before they got here.
static_assert(kMaxArtworkUrlBytes >= kMaxArtworkBytes / 3 * 4 + 4 + 256);
// The longest title, artist or album handed on (the bus reader's bound).
constexpr size_t kMaxInfoText = 64 * 1024;

// Wall-clock seconds since the epoch, with a fraction, because the value is handed out as a date.
// Ages inside this file are measured with the steady clock instead.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A text of the metadata: a list of texts joined, cut as a single text is
// (before a UTF-8 sequence that would not fit).
std::string text_of(const BusValue* value) {
  if (!value) return {};
  if (value->kind == BusValue::Kind::String) return value->s;
  if (value->kind == BusValue::Kind::Strings) {
    std::string joined;
    for (const auto& s : value->strings) {
      // Empty entries are skipped so that they leave no stray separator: "A", "", "B" becomes "A,
      // B".
      if (s.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += s;
      if (joined.size() >= kMaxInfoText) break;
    }
    // The byte at the cut is the first one dropped. While it is a UTF-8 continuation byte
    // (10xxxxxx) the cut moves back, so it ends up on a lead byte and the whole character goes.
    // With a two-byte character at offsets 65535 and 65536, the cut moves from 65536 to 65535.
    if (joined.size() > kMaxInfoText) {
      std::size_t n = kMaxInfoText;
      while (n > 0 && (static_cast<unsigned char>(joined[n]) & 0xC0) == 0x80) --n;
      joined.resize(n);
    }
    return joined;
  }
  return {};
}

// Accepts a number sent as a double as well as an integer; the fraction is cut off, so 2.9 gives
// 2. Infinity, NaN and other kinds count as no value.
std::optional<int64_t> int_of(const BusValue* value) {
  if (!value) return std::nullopt;
  if (value->kind == BusValue::Kind::Int) return value->i;
  if (value->kind == BusValue::Kind::Double && std::isfinite(value->d)) {
    return static_cast<int64_t>(value->d);
  }
  return std::nullopt;
}

}  // namespace

// ---- identity ----

BusNameParts split_bus_name(const std::string& bus_name) {
  // "org.mpris.MediaPlayer2.foo.instance42" gives the name "foo" and the instance ".instance42".
  // The instance keeps its leading dot, so that identity_for can append it as it is. A name
  // without the prefix is split the same way.
  std::string rest =
      bus_name.rfind(kMprisPrefix, 0) == 0 ? bus_name.substr(std::strlen(kMprisPrefix)) : bus_name;
  auto at = rest.find(".instance");
  if (at == std::string::npos) return {rest, {}};
  return {rest.substr(0, at), rest.substr(at)};
}

// The desktop entry replaces only the name part; the instance suffix stays, so two running
// instances of one application keep different identities. With entry "bar", the name above becomes
// "bar.instance42".
Identity identity_for(const std::string& bus_name, const std::string& desktop_entry) {
  auto parts = split_bus_name(bus_name);
  std::string entry = desktop_entry.empty() ? parts.name : desktop_entry;
  return {entry + parts.instance, {}};
}

namespace {

// Filled entries are never removed, and each client is a separate heap object, so a pointer handed
// out stays valid while the map grows. The process id is part of the key: a player that restarts
// under the same bus name gets a new client, and the old one is left unchanged.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, int>, std::unique_ptr<MRNowPlayingClient>> clients;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every caller
  return *r;
}

// The interned client of a player with this pid, made from its desktop
// entry when it is new; null when the player has gone (no pid, no entry).
const MRNowPlayingClient* intern_client(const std::string& bus_name, int pid,
                                        const std::optional<BusValue>& entry) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // operator[] creates an empty slot for a new key. The early return below has to erase it again,
  // or interned() would report a client that does not exist.
  auto& slot = r.clients[{bus_name, pid}];
  if (slot) return slot.get();
  if (!entry && pid == 0) {
    r.clients.erase({bus_name, pid});
    return nullptr;
  }
  // Without a desktop entry, but with a process id, the identity falls back to the bus name. It is
  // settled here once: later calls return the slot above and ignore any entry they bring.
  auto id = identity_for(bus_name, entry ? text_of(&*entry) : std::string());
  slot = std::make_unique<MRNowPlayingClient>();
  slot->bus_name = bus_name;
  slot->bundle_id = id.bundle_id;
  slot->parent_id = id.parent_id;
  slot->pid = pid;
  return slot.get();
}

// Lets callers skip asking for the desktop entry. The lock is released between this check and
// intern_client, which does no harm: intern_client looks again and returns a client added in
// between.
bool interned(const std::string& bus_name, int pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.clients.count({bus_name, pid}) > 0;
}

}  // namespace

// Blocks for the process id, and for the desktop entry only when the player is new. Null means
// that the player is gone or has not answered, so callers must check.
const MRNowPlayingClient* client_for(sd_bus* bus, const std::string& bus_name) {
  const int pid = connection_pid(bus, bus_name);
  std::optional<BusValue> entry;
  if (!interned(bus_name, pid)) {
    entry = get_property(bus, bus_name, kRootInterface, "DesktopEntry");
    // A player that did not answer is no client until it does.
    if (!entry && unanswered(bus, bus_name)) return nullptr;
  }
  return intern_client(bus_name, pid, entry);
}

std::vector<const MRNowPlayingClient*> all_clients(sd_bus* bus) {
  const auto names = list_player_names(bus);
  // Every player's process id is asked at once, then the desktop entry of
  // every player not met before: two round trips for any number of players.
  // Answers that come after the read time-out land in `found` and are not
  // used.
  struct Found {
    std::vector<int> pids;
    std::vector<std::optional<BusValue>> entries;
    size_t pid_answers = 0;
    size_t entry_answers = 0;
  };
  // Shared with the callbacks, which may run after this function has returned; each one keeps the
  // arrays alive and writes to its own index.
  auto found = std::make_shared<Found>();
  found->pids.resize(names.size());
  found->entries.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    connection_pid_async(bus, names[i], [found, i](int pid) {
      found->pids[i] = pid;
      ++found->pid_answers;
    });
  }
  // Has to finish before the next loop, which looks players up by process id. An id that did not
  // arrive stays 0.
  process_until(bus, [&] { return found->pid_answers == names.size(); });
  size_t asked = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // A known player is not asked and its entry stays empty; intern_client finds its slot without
    // needing one. Only the questions really sent are counted, or the second wait would run to its
    // time-out.
    if (interned(names[i], found->pids[i])) continue;
    ++asked;
    get_property_async(bus, names[i], kRootInterface, "DesktopEntry",
                       [found, i](std::optional<BusValue> entry) {
                         found->entries[i] = std::move(entry);
                         ++found->entry_answers;
                       });
  }
  process_until(bus, [&] { return found->entry_answers == asked; });
  std::vector<const MRNowPlayingClient*> clients;
  for (size_t i = 0; i < names.size(); ++i) {
    // A player that did not answer is no client until it does.
    if (!found->entries[i] && !interned(names[i], found->pids[i]) && unanswered(bus, names[i])) {
      continue;
    }
    if (auto* client = intern_client(names[i], found->pids[i], found->entries[i])) {
      clients.push_back(client);
    }
  }
  return clients;
}

// The path is a member of the interned client, so it lives as long as the client does and must not
// be freed.
const MRPlayerPath* path_for(const MRNowPlayingClient* client) {
  return client ? &client->path : nullptr;
}

// ---- state and info ----

namespace {

// The last state read of each player, so that a playback-state request right
// behind an info request of the same player costs no second round trip.
// Bus thread only.
struct RecentState {
  // The age is taken from the steady clock, so a change of the system time can neither extend nor
  // cut short an entry's 250 ms.
  PlayerState state;
  std::chrono::steady_clock::time_point at;
};
std::map<std::string, RecentState>& recent_states() {
  static auto* states = new std::map<std::string, RecentState>;
  return *states;
}
constexpr auto kRecent = std::chrono::milliseconds(250);

}  // namespace

namespace {

// Takes the dictionary by value so that the metadata, the largest part, can be moved out. A
// property that is missing or of an unexpected kind leaves the field at its default; for position,
// shuffle and loop status that means no value, which Info then leaves out.
PlayerState state_from(BusDict all) {
  PlayerState state;
  // The moment the answer is processed, not when it was asked for. Info reports it as the
  // timestamp belonging to the position.
  state.read_at = now_seconds();
  for (auto& [key, value] : all) {
    if (key == "PlaybackStatus") {
      state.status = value.s;
    } else if (key == "Metadata" && value.kind == BusValue::Kind::Dict) {
      state.metadata = std::move(value.dict);
    } else if (key == "Position") {
      state.position_us = int_of(&value);
    } else if (key == "Rate" && value.kind == BusValue::Kind::Double) {
      state.rate = value.d;
    } else if (key == "Shuffle" && value.kind == BusValue::Kind::Bool) {
      state.shuffle = value.b;
    } else if (key == "LoopStatus" && value.kind == BusValue::Kind::String) {
      state.loop_status = value.s;
    } else if (key == "CanSeek" && value.kind == BusValue::Kind::Bool) {
      state.can_seek = value.b;
    }
  }
  return state;
}

// Both the blocking and the asynchronous read end here, so either one refreshes the cache. A
// failed read removes the entry, so that an old status is not served for a player that has stopped
// answering.
std::optional<PlayerState> remember(const std::string& bus_name, std::optional<BusDict> all) {
  if (!all) {
    recent_states().erase(bus_name);
    return std::nullopt;
  }
  PlayerState state = state_from(std::move(*all));
  recent_states()[bus_name] = {state, std::chrono::steady_clock::now()};
  return state;
}

// Reads of a player's whole state that are on their way, with everyone
// waiting for them. Bus thread only.
using StateWaiter = std::function<void(const std::optional<PlayerState>&)>;
// A key is present exactly while a read of that player is pending, and its list then holds at
// least the caller who started it.
std::map<std::string, std::vector<StateWaiter>>& reads_in_flight() {
  static auto* reads = new std::map<std::string, std::vector<StateWaiter>>;
  return *reads;
}

}  // namespace

// The first caller sends the request; those who come before the answer only join the list. All of
// them get the same state, in the order they asked, or none if the read failed.
void read_state_async(sd_bus* bus, const std::string& bus_name, StateWaiter done) {
  auto& reads = reads_in_flight();
  if (auto it = reads.find(bus_name); it != reads.end()) {
    it->second.push_back(std::move(done));
    return;
  }
  // The entry must be in place before the request goes out: the answer takes it from the map
  // without checking that it is there.
  reads[bus_name].push_back(std::move(done));
  get_all_async(bus, bus_name, kPlayerInterface, [bus_name](std::optional<BusDict> all) {
    const std::optional<PlayerState> state = remember(bus_name, std::move(all));
    // Taken out of the map before any waiter runs. A waiter that asks for the state again then
    // starts a new read, instead of growing the list being walked here.
    auto node = reads_in_flight().extract(bus_name);
    for (auto& waiter : node.mapped()) waiter(state);
  });
}

void playback_status_async(sd_bus* bus, const std::string& bus_name,
                           std::function<void(const std::string&)> done) {
  // A whole read on its way answers this too (the same moment as the info
  // it brings): no second round trip.
  if (auto it = reads_in_flight().find(bus_name); it != reads_in_flight().end()) {
    it->second.push_back([done = std::move(done)](const std::optional<PlayerState>& state) {
      done(state ? state->status : std::string());
    });
    return;
  }
  auto& recent = recent_states();
  if (auto it = recent.find(bus_name);
      it != recent.end() && std::chrono::steady_clock::now() - it->second.at < kRecent) {
    // Here the callback runs at once, inside the caller's own call; on the other two paths it runs
    // when an answer arrives. Callers must be ready for both. An empty status stands for no
    // answer.
    done(it->second.state.status);
    return;
  }
  get_property_async(bus, bus_name, kPlayerInterface, "PlaybackStatus",
                     [done = std::move(done)](std::optional<BusValue> status) {
                       done(status ? status->s : std::string());
                     });
}

// Blocks and always asks the player, even when a recent state is at hand.
std::optional<PlayerState> read_state(sd_bus* bus, const std::string& bus_name) {
  return remember(bus_name, get_all(bus, bus_name, kPlayerInterface));
}

int playback_state(const std::string& status) {
  if (status == "Playing") return MRPlaybackStatePlaying;
  if (status == "Paused") return MRPlaybackStatePaused;
  if (status == "Stopped") return MRPlaybackStateStopped;
  return MRPlaybackStateUnknown;
}

// Keys and values go into one flat array, the key at an even index and its value right after it.
// The key is not copied, so it must outlive the Info; the callers here pass constants.
void Info::add(const char* key, MRValue value) {
  MRValue k{};
  k.kind = MRValueString;
  k.bytes = key;
  k.length = std::strlen(key);
  entries_.push_back(k);
  entries_.push_back(value);
}

void Info::add_text(const char* key, const std::string& text) {
  // Each text is its own heap object because values hold raw pointers into it. Strings stored
  // directly in the vector could move when it grows, and short ones carry their characters with
  // them.
  texts_.push_back(std::make_unique<std::string>(text));
  MRValue v{};
  v.kind = MRValueString;
  v.bytes = texts_.back()->data();
  v.length = texts_.back()->size();
  add(key, v);
}

Info::Info(const PlayerState& state, const MRNowPlayingClient* client, bool with_artwork) {
  auto number = [](double d) {
    MRValue v{};
    v.kind = MRValueDouble;
    v.number = d;
    return v;
  };
  auto integer = [](int64_t i) {
    MRValue v{};
    v.kind = MRValueInt;
    v.integer = i;
    return v;
  };
  auto boolean = [](bool b) {
    MRValue v{};
    v.kind = MRValueBool;
    v.integer = b ? 1 : 0;
    return v;
  };
  auto meta = [&](const char* key) -> const BusValue* {
    for (const auto& [k, v] : state.metadata) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  const std::pair<const char*, const char*> texts[] = {
      {"xesam:title", MR_INFO_TITLE}, {"xesam:artist", MR_INFO_ARTIST},
      {"xesam:album", MR_INFO_ALBUM}, {"xesam:composer", MR_INFO_COMPOSER},
      {"xesam:genre", MR_INFO_GENRE}, {"mpris:trackid", MR_INFO_CONTENT_ITEM_IDENTIFIER},
  };
  for (const auto& [from, to] : texts) {
    std::string text = text_of(meta(from));
    if (!text.empty()) add_text(to, text);
  }
  // MPRIS lengths and positions are in microseconds, the info in seconds: 215,500,000 becomes
  // 215.5. A negative length is left out.
  if (auto length = int_of(meta("mpris:length")); length && *length >= 0) {
    add(MR_INFO_DURATION, number(static_cast<double>(*length) / 1e6));
  }
  // Position and timestamp are added together, since a reader needs both to work out the present
  // position: 30 s read 5 s ago at rate 1 means 35 s now.
  if (state.position_us) {
    add(MR_INFO_ELAPSED_TIME, number(static_cast<double>(*state.position_us) / 1e6));
    MRValue at{};
    at.kind = MRValueDate;
    at.number = state.read_at;
    add(MR_INFO_TIMESTAMP, at);
  }
  // A paused player does not advance: its rate is 0, as elapsed-time
  // extrapolation expects.
  add(MR_INFO_PLAYBACK_RATE, number(state.status == "Playing" ? state.rate : 0.0));
  if (auto track = int_of(meta("xesam:trackNumber"))) add(MR_INFO_TRACK_NUMBER, integer(*track));
  if (state.shuffle) add(MR_INFO_SHUFFLE_MODE, integer(*state.shuffle ? 3 : 1));
  if (state.loop_status) {
    // Any status other than "Track" and "Playlist" gives 1, "None" included.
    int mode = *state.loop_status == "Track" ? 2 : *state.loop_status == "Playlist" ? 3 : 1;
    add(MR_INFO_REPEAT_MODE, integer(mode));
  }
  add(MR_INFO_SUPPORTS_FAST_FORWARD_15, boolean(state.can_seek));
  add(MR_INFO_SUPPORTS_REWIND_15, boolean(state.can_seek));
  if (client) add_text(MR_INFO_SERVICE_IDENTIFIER, client->bundle_id);
  if (with_artwork) {
    std::string url = text_of(meta("mpris:artUrl"));
    if (auto art = url.empty() ? std::nullopt : read_artwork(url)) {
      add_text(MR_INFO_ARTWORK_MIME_TYPE, art->mime_type);
      // The bytes are moved rather than copied, as they may be up to 16 MiB. Like the texts, they
      // stay owned by this object for as long as the value points at them.
      texts_.push_back(std::make_unique<std::string>(std::move(art->bytes)));
      MRValue data{};
      data.kind = MRValueData;
      data.bytes = texts_.back()->data();
      data.length = texts_.back()->size();
      add(MR_INFO_ARTWORK_DATA, data);
    }
  }
  // Must come after the last add: a further push could reallocate the array and leave items
  // pointing at freed memory. The length counts pairs, hence half the entries.
  root_.kind = MRValueDict;
  root_.length = entries_.size() / 2;
  root_.items = entries_.data();
}

// ---- per-user state ----

Override load_override(sd_bus* bus) {
  // Two lines: "1" or "0", then the application. Missing lines leave the defaults, and anything
  // but "1" on the first reads as off. store_override writes the same layout, so the two must
  // change together.
  auto lines = read_lines(state_file(bus, "override"));
  Override value;
  if (lines.size() >= 1) value.enabled = lines[0] == "1";
  if (lines.size() >= 2) value.app = lines[1];
  return value;
}

void store_override(sd_bus* bus, const Override& value) {
  write_file(state_file(bus, "override"), (value.enabled ? "1\n" : "0\n") + value.app + "\n");
}

// An enabled override that names an application decides alone. Otherwise the first player that is
// playing wins, then the one last recorded as playing, then the first in sorted order that yields
// a client. A player whose client is null is passed over at each stage.
const MRNowPlayingClient* current_client(sd_bus* bus) {
  auto names = list_player_names(bus);
  if (names.empty()) return nullptr;
  if (auto over = load_override(bus); over.enabled && !over.app.empty()) {
    const MRNowPlayingClient* by_parent = nullptr;
    for (const auto& name : names) {
      auto* client = client_for(bus, name);
      if (!client) continue;
      if (client->bundle_id == over.app) return client;
      if (!by_parent && client->parent_id == over.app) by_parent = client;
    }
    if (by_parent) return by_parent;
    // The override names an application without a player: none is
    // current, so nothing acts on a player that was not chosen.
    return nullptr;
  }
  // Every player is asked at once; one that does not answer in time counts
  // as not playing.
  auto statuses = std::make_shared<std::vector<std::optional<std::string>>>(names.size());
  auto answered = std::make_shared<size_t>(0);
  for (size_t i = 0; i < names.size(); ++i) {
    get_property_async(bus, names[i], kPlayerInterface, "PlaybackStatus",
                       [statuses, answered, i](std::optional<BusValue> status) {
                         (*statuses)[i] = status ? status->s : std::string();
                         ++*answered;
                       });
  }
  process_until(bus, [&] { return *answered == names.size(); });
  std::string last_file = state_file(bus, "last-playing");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if ((*statuses)[i] == "Playing") {
      auto last = read_lines(last_file);
      // Written only when the name differs, so repeated calls during playback do not rewrite the
      // file.
      if (last.empty() || last[0] != name) write_file(last_file, name + "\n");
      if (auto* client = client_for(bus, name)) return client;
    }
  }
  auto last = read_lines(last_file);
  if (!last.empty()) {
    for (const auto& name : names) {
      if (name == last[0]) {
        if (auto* client = client_for(bus, name)) return client;
      }
    }
  }
  for (const auto& name : names) {
    if (auto* client = client_for(bus, name)) return client;
  }
  return nullptr;
}

// ---- commands ----

namespace {

// No answer, or a value that is not a boolean, counts as no. The commands that check first
// therefore report "not supported" for it rather than a failed call.
bool can(sd_bus* bus, const std::string& name, const char* property) {
  auto value = get_property(bus, name, kPlayerInterface, property);
  return value && value->kind == BusValue::Kind::Bool && value->b;
}

int result(bool ok) {
  return ok ? MRSendCommandErrorNone : MRSendCommandErrorFailed;
}

}  // namespace

// Blocks for the answer, and for a property read first where the command depends on one. An error
// result can mean no bus or name, an unsupported command, or a call that failed.
int send_command(sd_bus* bus, const std::string& name, int command) {
  if (!bus || name.empty()) return MRSendCommandErrorNoSuchPlayer;
  switch (command) {
    case MRCommandPlay:
      return result(call_method(bus, name, "Play"));
    case MRCommandPause:
      return result(call_method(bus, name, "Pause"));
    case MRCommandTogglePlayPause:
      return result(call_method(bus, name, "PlayPause"));
    case MRCommandStop:
      return result(call_method(bus, name, "Stop"));
    case MRCommandNextTrack:
      if (!can(bus, name, "CanGoNext")) return MRSendCommandErrorNotSupported;
      return result(call_method(bus, name, "Next"));
    case MRCommandPreviousTrack:
      if (!can(bus, name, "CanGoPrevious")) return MRSendCommandErrorNotSupported;
      return result(call_method(bus, name, "Previous"));
    case MRCommandAdvanceShuffleMode: {
      auto shuffle = get_property(bus, name, kPlayerInterface, "Shuffle");
      if (!shuffle || shuffle->kind != BusValue::Kind::Bool) return MRSendCommandErrorNotSupported;
      // MPRIS has no toggle for shuffle, so the value just read is written back inverted.
      return result(set_property_bool(bus, name, "Shuffle", !shuffle->b));
    }
    case MRCommandAdvanceRepeatMode: {
      auto loop = get_property(bus, name, kPlayerInterface, "LoopStatus");
      if (!loop || loop->kind != BusValue::Kind::String) return MRSendCommandErrorNotSupported;
      // Steps through None, Playlist, Track and back to None; a status not known here also goes to
      // None.
      std::string next = loop->s == "None" ? "Playlist" : loop->s == "Playlist" ? "Track" : "None";
      return result(set_property_string(bus, name, "LoopStatus", next));
    }
    case MRCommandRewind15Seconds:
    case MRCommandFastForward15Seconds:
      if (!can(bus, name, "CanSeek")) return MRSendCommandErrorNotSupported;
      return result(
          call_seek(bus, name, command == MRCommandRewind15Seconds ? -15'000'000 : 15'000'000));
    default:
      // Continuous fast forward and rewind have no MPRIS form.
      return MRSendCommandErrorNotSupported;
  }
}

// Prefers an absolute jump, which needs the track id from the metadata, and falls back to a
// relative seek from the reported position. The state is read afresh, since an old position would
// shift the relative seek and an old id would name the wrong track.
bool set_elapsed_time(sd_bus* bus, const std::string& name, double seconds) {
  if (!bus || name.empty() || !std::isfinite(seconds)) return false;
  auto state = read_state(bus, name);
  if (!state) return false;
  // Far past any track's end saturates rather than overflowing.
  const double us = std::max(seconds, 0.0) * 1e6;
  // The limit lies just below the largest int64_t, about 9.223e18, so the cast stays in range.
  // Negative times have already become 0.
  const int64_t target =
      us >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(us);
  for (const auto& [key, value] : state->metadata) {
    if (key == "mpris:trackid" && !value.s.empty()) {
      return call_set_position(bus, name, value.s, target);
    }
  }
  // Without a track id, a relative seek gets to the same place.
  if (!state->position_us) return false;
  int64_t offset = 0;
  // Going to 90 s from 30 s gives an offset of 60,000,000. The target is never negative, so the
  // difference can only overflow upwards, when the reported position is negative; the maximum is
  // then the nearest value.
  if (__builtin_sub_overflow(target, *state->position_us, &offset)) {
    offset = std::numeric_limits<int64_t>::max();
  }
  return call_seek(bus, name, offset);
}

// ---- artwork ----

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%20" into a space and copies everything else, "+" included. A "%" without two hex digits
// after it fails the whole text instead of being kept.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Stops at the first "=" and skips line breaks and spaces; any other character outside the
// alphabet fails the whole text. Each character adds 6 bits, and a byte is taken off the top once
// 8 are there. "TQ==" gives 19 and 16, so 1232 in 12 bits; shifted right by 4 that is 77, the
// letter "M". Old bits shift out of the top of `bits` unused.
std::optional<std::string> base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == '\n' || c == '\r' || c == ' ') continue;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Judges by the leading bytes alone, and returns an empty text for content it does not know, which
// read_artwork treats as no artwork.
std::string sniff_image_type(const std::string& bytes) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container for several formats; the four bytes after it hold a size, so the format
  // name is at offset 8.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("BM")) return "image/bmp";
  return {};
}

}  // namespace

std::optional<Artwork> read_artwork(const std::string& url) {
  if (url.rfind("data:", 0) == 0) {
    auto comma = url.find(',');
    if (comma == std::string::npos) return std::nullopt;
    std::string header = url.substr(5, comma - 5);
    std::string_view payload(url.data() + comma + 1, url.size() - comma - 1);
    // For "data:image/png;base64,..." the header is "image/png;base64" and the type "image/png".
    // Without the ";base64" ending, the payload is read as percent-encoded text.
    bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
    std::string mime = header.substr(0, header.find(';'));
    // The same cap as for files, checked before anything is decoded.
    if (payload.size() > (base64 ? kMaxArtworkBytes / 3 * 4 + 4 : 3 * kMaxArtworkBytes)) {
      return std::nullopt;
    }
    auto bytes = base64 ? base64_decode(payload) : percent_decode(payload);
    // The size is checked again because the first limit allows three characters per byte.
    // Unescaped text decodes one to one and could still come out three times too large.
    if (!bytes || bytes->empty() || bytes->size() > kMaxArtworkBytes) return std::nullopt;
    // A type named in the address is kept as it stands; the content is examined only when none is
    // given.
    if (mime.empty()) mime = sniff_image_type(*bytes);
    if (mime.empty()) return std::nullopt;
    return Artwork{mime, std::move(*bytes)};
  }
  std::string_view rest;
  if (url.rfind("file:///", 0) == 0) {
    rest = std::string_view(url).substr(7);
  } else if (url.rfind("file://localhost/", 0) == 0) {
    rest = std::string_view(url).substr(16);
  } else {
    return std::nullopt;  // only local files
  }
  auto path = percent_decode(rest);
  if (!path) return std::nullopt;
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang the calling thread.
  // What the path leads to is checked on the open descriptor, so it is the same file that is then
  // read.
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) <= kMaxArtworkBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      // An error or an early end stops the loop, and the buffer is then cut to what arrived. A
      // file that is refused or unreadable leaves the buffer empty, so it still passes the close
      // below and ends as an unknown type.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  close(fd);
  std::string mime = sniff_image_type(bytes);
  if (mime.empty()) return std::nullopt;
  return Artwork{mime, std::move(bytes)};
}

}  // namespace mr
