// The system now-playing app and the adapter clients as sessions, and which
// of the two paths drives a given app.
#include "engine/clients.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/artwork.hpp"
#include "engine/names.hpp"

namespace tunewell {

namespace {

// Seconds to whole milliseconds, truncated; negative and NaN count as 0.
uint64_t seconds_to_ms(double seconds) {
  // Every ordered comparison with NaN is false, so the negated form catches it; `seconds <= 0`
  // would let NaN reach the integer cast.
  if (!(seconds > 0)) return 0;
  const double ms = seconds * 1000.0;
  // As a double this literal rounds to 2^64, the first value that does not fit; casting it or
  // anything larger would be undefined.
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

// Asks for the responsible process first, because playback may run in a helper process, and then
// for the client's own process. Without a workspace, a process id or a localized name, the app key
// itself serves as the name and there is no icon.
ClientApp look_up_client_app(const EngineState& state, const std::string& app_key,
                             const Client& client) {
  Workspace* workspace = state.sources.workspace.get();
  if (workspace && client.process_identifier) {
    const int32_t pid = *client.process_identifier;
    int32_t responsible = state.sources.responsible_pid ? state.sources.responsible_pid(pid) : 0;
    if (responsible <= 0) responsible = pid;
    std::optional<RunningApp> app = workspace->running_application(responsible);
    if (!app && responsible != pid) app = workspace->running_application(pid);
    if (app && app->localized_name) {
      return ClientApp{*app->localized_name, app_icon_data_url(*workspace, *app)};
    }
  }
  return ClientApp{app_key, std::nullopt};
}

}  // namespace

bool is_episode(std::string_view artist, std::optional<uint64_t> duration_ms) {
  constexpr uint64_t kEpisodeMs = 1'200'000;
  // An artist of nothing but whitespace counts as missing, and a length of exactly 20 minutes
  // already counts as an episode.
  return trim(artist).empty() || (duration_ms && *duration_ms >= kEpisodeMs);
}

double position_now(const ReaderState& state, int64_t wall_ms) {
  double position = *state.elapsed_seconds;
  const double rate = state.playback_rate.value_or(0.0);
  if (state.playing.value_or(false) && state.elapsed_at_us && rate > 0) {
    const double since =
        (static_cast<double>(wall_ms) * 1000.0 - static_cast<double>(*state.elapsed_at_us)) / 1e6;
    // A stamp later than the wall clock adds nothing, so the position does not run backwards.
    if (since > 0) position += since * rate;
  }
  if (state.duration_seconds) position = std::min(position, *state.duration_seconds);
  return position;
}

std::optional<Session> system_session(const std::optional<ReaderState>& state, int64_t wall_ms) {
  if (!state || !state->bundle_id) return std::nullopt;
  Session s;
  s.app_id = *state->bundle_id;
  s.title = state->title.value_or("");
  s.playing = state->playing.value_or(false);
  // A position is given only along with a known length. Media without a duration therefore has no
  // position, and can_seek below stays false.
  if (state->duration_seconds && *state->duration_seconds > 0) {
    s.duration_ms = seconds_to_ms(*state->duration_seconds);
    if (state->elapsed_seconds) s.position_ms = seconds_to_ms(position_now(*state, wall_ms));
  }
  s.can_seek = s.position_ms.has_value();
  s.can_skip = true;
  s.is_current = true;
  s.episode = is_episode(state->artist.value_or(""), s.duration_ms);
  return s;
}

std::vector<NowPlaying> client_sessions(EngineState& state,
                                        const std::optional<std::string>& excluded_bundle,
                                        std::vector<Client> clients) {
  std::vector<NowPlaying> out;
  std::map<std::string, unsigned> seen;
  // Only the apps of this read can be driven: a player that has quit
  // leaves the map with its read.
  std::map<std::string, std::string> routes;
  for (Client& client : clients) {
    const std::string& parent = client.parent_application_bundle_identifier.value_or("");
    // A client with a parent is listed under the parent's bundle, while `target` remains the
    // client's own bundle, the one the adapter must address. A client with neither identifier is
    // skipped.
    std::string app_key = !parent.empty() ? parent : client.bundle_identifier.value_or("");
    if (app_key.empty()) continue;
    std::string target = client.bundle_identifier.value_or(app_key);
    if (excluded_bundle && (*excluded_bundle == app_key || *excluded_bundle == target)) {
      // Listed as the system session, and driven by the adapter whenever
      // the reader cannot vouch for it.
      routes.emplace(*excluded_bundle, target);
      continue;
    }

    // The first client of an app keeps the plain key as its id. A second one becomes "key#812" if
    // its process id is 812, or "key#2" if it has none.
    const unsigned count = ++seen[app_key];
    std::string id = app_key;
    if (count > 1) {
      id = client.process_identifier ? fmt::format("{}#{}", app_key, *client.process_identifier)
                                     : fmt::format("{}#{}", app_key, count);
    }

    // The cache is keyed by app, not by session id, so further clients of the same app share one
    // lookup.
    auto known = state.client_apps.find(app_key);
    if (known == state.client_apps.end()) {
      known = state.client_apps.emplace(app_key, look_up_client_app(state, app_key, client)).first;
    }
    routes[id] = target;

    NowPlaying n;
    n.app_id = id;
    n.app_name = known->second.name;
    n.app_icon = known->second.icon;
    n.title = client.title.value_or("");
    n.artist = client.artist.value_or("");
    // media_art cuts the bundle out of this id at the separator; the title makes the id change
    // with the track.
    n.art_id = "macclient:" + target + '\x1f' + n.title;
    n.playing = client.playing;
    if (client.duration && *client.duration > 0) {
      n.duration_ms = seconds_to_ms(*client.duration);
      if (auto elapsed = client.elapsed_time_now ? client.elapsed_time_now : client.elapsed_time) {
        n.position_ms = seconds_to_ms(*elapsed);
      }
    }
    if (client.playing && client.playback_rate && *client.playback_rate > 0) {
      n.rate = client.playback_rate;
    }
    n.can_play_pause = n.can_next = n.can_prev = true;
    n.can_seek = n.position_ms.has_value();
    out.push_back(std::move(n));
  }
  // Swapped in whole once every client is handled; check_current_app accepts only ids from this
  // latest read for the adapter path.
  state.override_bundles = std::move(routes);
  return out;
}

tw::Result<std::optional<std::string>> check_current_app(const EngineState& state,
                                                         const std::string& session_id) {
  // The reader sends to whatever is current, so it carries a command only
  // when it knows that this is the current app; the adapter reaches the
  // app's own player.
  std::optional<ReaderState> reader =
      state.sources.reader ? state.sources.reader->state() : std::nullopt;
  // This is a success holding an empty optional, which means the reader path. A state without a
  // bundle identifier compares unequal and falls through to the adapter.
  if (reader && reader->bundle_id == session_id) return std::optional<std::string>();
  if (auto it = state.override_bundles.find(session_id);
      it != state.override_bundles.end() && state.sources.adapter) {
    return std::optional<std::string>(it->second);
  }
  return tw::Error{kNotCurrentApp};
}

// Missing fields become empty text but keep their separators, so a state without an artist cannot
// produce the key of one without an album.
std::string client_key(const ReaderState& state) {
  return "mac:" + state.bundle_id.value_or("") + '\x1f' + state.title.value_or("") + '\x1f' +
         state.artist.value_or("") + '\x1f' + state.album.value_or("");
}

}  // namespace tunewell
