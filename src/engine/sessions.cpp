// The session lists and the choice of the session the media keys act on.
#include "engine/sessions.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>

#include "engine/artwork.hpp"
#include "engine/clients.hpp"
#include "engine/control_actions.hpp"
#include "engine/names.hpp"

namespace tunewell {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kPlayGap = seconds(5);
constexpr auto kPinExpiry = seconds(600);
constexpr auto kTrimAge = seconds(3600);
constexpr std::size_t kKeptIdle = 4;
constexpr uint32_t kSystemIconSize = 64;

nanoseconds since(Instant now, Instant then) {
  return now > then ? now - then : nanoseconds(0);
}

std::vector<TabSession> tab_snapshot(EngineState& state) {
  return state.sources.tabs ? state.sources.tabs->tab_snapshot() : std::vector<TabSession>{};
}

std::optional<ReaderState> reader_state(const EngineState& state) {
  return state.sources.reader ? state.sources.reader->state() : std::nullopt;
}

// The tabs of a snapshot with their ids taken apart once.
struct ParsedTab {
  const TabSession* tab;
  std::optional<TabSessionId> id;
  std::string lowered_key;
};

struct ParsedTabs {
  std::vector<ParsedTab> tabs;
  // The first tab of each browser key, in snapshot order.
  std::vector<const ParsedTab*> first_of_key;
};

ParsedTabs parse_tabs(const std::vector<TabSession>& tabs) {
  ParsedTabs out;
  out.tabs.reserve(tabs.size());
  for (const TabSession& t : tabs) {
    ParsedTab p{&t, parse_tab_session_id(t.id), {}};
    if (p.id) p.lowered_key = lower_case(p.id->browser_key);
    out.tabs.push_back(std::move(p));
  }
  for (const ParsedTab& p : out.tabs) {
    if (!p.id) continue;
    const bool seen =
        std::any_of(out.first_of_key.begin(), out.first_of_key.end(),
                    [&](const ParsedTab* f) { return f->id->browser_key == p.id->browser_key; });
    if (!seen) out.first_of_key.push_back(&p);
  }
  return out;
}

// The first tab with a valid tab id whose browser key names the entry's app,
// unless the entry's own id is a tab id.
const ParsedTab* owning_tab(const ParsedTabs& tabs, const std::string& app_id) {
  if (parse_tab_session_id(app_id)) return nullptr;
  const std::string lowered = lower_case(app_id);
  for (const ParsedTab* t : tabs.first_of_key) {
    if (name_matches_lowered(lowered, t->lowered_key)) return t;
  }
  return nullptr;
}

// The tab of `owner`'s browser that takes the current-app mark of a
// left-out browser entry: a playing tab before a paused one, then the later
// last play, then the later tab. Playing tabs rank by order alone: their last
// play is the time of their last report, which every control moves, and a
// control must not move the mark.
const TabSession* current_tab_of(const ParsedTabs& tabs, const ParsedTab& owner) {
  const TabSession* best = nullptr;
  auto rank = [](const MediaTab& m) {
    return std::pair{m.playing, m.playing ? INT64_MAX : m.last_played_at.value_or(INT64_MIN)};
  };
  for (const ParsedTab& t : tabs.tabs) {
    if (!t.id || t.id->browser_key != owner.id->browser_key) continue;
    if (!best || !(rank(t.tab->tab) < rank(best->tab))) best = t.tab;
  }
  return best;
}

// The latest-started playing entry: with a start beats without, then the
// current one, then the earlier one.
template <class Entry>
const Entry* latest_started(const EngineState& state, const std::vector<Entry>& entries) {
  const Entry* best = nullptr;
  std::optional<Instant> best_since;
  for (const Entry& e : entries) {
    if (!e.playing) continue;
    std::optional<Instant> since;
    if (auto it = state.last_played.find(e.app_id); it != state.last_played.end()) {
      since = it->second.playing_since;
    }
    bool better = false;
    if (!best) {
      better = true;
    } else if (since != best_since) {
      better = since.has_value() && (!best_since || *since > *best_since);
    } else {
      better = e.is_current && !best->is_current;
    }
    if (better) {
      best = &e;
      best_since = since;
    }
  }
  return best;
}

// The pinned entry when it is listed, else the latest-started playing one.
// Paused dismissed entries are not candidates. The first step of the media
// key target (media_key_target), which the panel's mark shares.
template <class Entry>
const Entry* key_target_among(const EngineState& state, const std::vector<Entry>& entries) {
  if (state.pinned) {
    for (const Entry& e : entries) {
      if (e.app_id != *state.pinned) continue;
      if (e.playing || !state.dismissed.contains(e.app_id)) return &e;
    }
  }
  return latest_started(state, entries);
}

template <class Entry>
void update_history(EngineState& state, const std::vector<Entry>& sessions, Instant now) {
  std::unordered_map<std::string, PlayRecord> next;
  bool pinned_seen = false;
  for (const Entry& s : sessions) {
    std::optional<PlayRecord> old;
    if (auto it = state.last_played.find(s.app_id); it != state.last_played.end()) {
      old = it->second;
      state.last_played.erase(it);
    }
    PlayRecord record = old.value_or(PlayRecord{now, std::nullopt, std::nullopt, false});
    if (s.playing) {
      if (old && old->was_playing) {
        record.last_playing = now;
      } else if (record.last_playing &&
                 (*record.last_playing > now || now - *record.last_playing < kPlayGap)) {
        record.last_playing = now;
      } else {
        record.playing_since = now;
        record.last_playing = now;
      }
      if (state.pinned && *state.pinned == s.app_id) pinned_seen = true;
    }
    record.was_playing = s.playing;
    next.insert_or_assign(s.app_id, record);
  }
  state.last_played = std::move(next);
  if (!state.pinned) return;
  if (pinned_seen) {
    state.pinned_unseen_since.reset();
    return;
  }
  if (!state.pinned_unseen_since) state.pinned_unseen_since = now;
  if (since(now, *state.pinned_unseen_since) >= kPinExpiry) state.pinned.reset();
}

// Dismissed sessions: forget those that are gone or played again after being
// seen paused, then leave out the rest.
void apply_dismissed(EngineState& state, std::vector<NowPlaying>& entries) {
  for (auto it = state.dismissed.begin(); it != state.dismissed.end();) {
    auto listed = std::find_if(entries.begin(), entries.end(),
                               [&](const NowPlaying& n) { return n.app_id == it->first; });
    if (listed == entries.end()) {
      it = state.dismissed.erase(it);
    } else if (!listed->playing) {
      it->second = true;
      ++it;
    } else if (it->second) {
      it = state.dismissed.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(entries, [&](const NowPlaying& n) { return state.dismissed.contains(n.app_id); });
}

}  // namespace

std::optional<uint64_t> tab_position(const MediaTab& tab, int64_t wall_ms) {
  if (!tab.duration_ms) return std::nullopt;
  uint64_t position = tab.position_ms;
  const double rate = std::isnan(tab.playback_rate) ? 0.0 : std::max(tab.playback_rate, 0.0);
  if (tab.playing && wall_ms > tab.updated_at && rate > 0) {
    const double elapsed = static_cast<double>(wall_ms) - static_cast<double>(tab.updated_at);
    const double extra = elapsed * rate;
    const uint64_t room = UINT64_MAX - position;
    position =
        extra >= static_cast<double>(room) ? UINT64_MAX : position + static_cast<uint64_t>(extra);
  }
  return std::min(position, *tab.duration_ms);
}

std::optional<TabSession> find_tab(const std::vector<TabSession>& tabs,
                                   std::string_view session_id) {
  for (const TabSession& t : tabs) {
    if (t.id == session_id) return t;
  }
  return std::nullopt;
}

namespace {

// The fields a tab gives both views of a session.
template <class Entry>
Entry tab_entry(const TabSession& t, int64_t wall_ms, const TabSession* current_tab) {
  Entry e;
  e.app_id = t.id;
  e.title = t.tab.title;
  e.playing = t.tab.playing;
  e.position_ms = tab_position(t.tab, wall_ms);
  e.duration_ms = t.tab.duration_ms;
  e.can_seek = t.tab.can_seek && t.tab.duration_ms.has_value();
  e.is_current = &t == current_tab;
  return e;
}

}  // namespace

namespace {

// sessions_snapshot, with the adapter's clients or without them; `shown`
// reads the clients as the panel's list does (from a longer-lived cache).
std::vector<Session> snapshot(EngineState& state, bool with_clients, bool shown = false) {
  const std::vector<TabSession> tabs = tab_snapshot(state);
  const int64_t wall = state.wall_ms();

  std::vector<Session> macos;
  std::optional<Session> system = system_session(reader_state(state), wall);
  if (system) macos.push_back(*system);
  if (with_clients && state.sources.adapter) {
    auto excluded = system ? std::optional<std::string>(system->app_id) : std::nullopt;
    for (NowPlaying& n : client_sessions(state, excluded,
                                         shown ? state.sources.adapter->read_all_clients_to_show()
                                               : state.sources.adapter->read_all_clients())) {
      Session s;
      s.app_id = std::move(n.app_id);
      s.title = std::move(n.title);
      s.playing = n.playing;
      s.can_seek = n.can_seek;
      s.can_skip = n.can_next;
      s.position_ms = n.position_ms;
      s.duration_ms = n.duration_ms;
      macos.push_back(std::move(s));
    }
  }

  const ParsedTabs parsed = parse_tabs(tabs);
  std::vector<Session> out;
  const TabSession* current_tab = nullptr;
  for (Session& s : macos) {
    const ParsedTab* owner = owning_tab(parsed, s.app_id);
    if (!owner) {
      out.push_back(std::move(s));
      continue;
    }
    if (s.is_current) current_tab = current_tab_of(parsed, *owner);
  }
  for (const TabSession& t : tabs) {
    Session s = tab_entry<Session>(t, wall, current_tab);
    s.can_skip = t.tab.can_next || t.tab.can_prev;
    s.episode = is_episode(t.tab.artist, t.tab.duration_ms);
    out.push_back(std::move(s));
  }
  return out;
}

// Leaves out the dismissed sessions that do not play: they are no key
// target. Playing dismissed ones stay.
std::vector<Session> without_paused_dismissed(const EngineState& state,
                                              std::vector<Session> sessions) {
  std::erase_if(sessions,
                [&](const Session& s) { return !s.playing && state.dismissed.contains(s.app_id); });
  return sessions;
}

}  // namespace

std::vector<Session> sessions_snapshot(EngineState& state) {
  return snapshot(state, true);
}

std::vector<NowPlaying> collect_sessions(EngineState& state) {
  const std::vector<TabSession> tabs = tab_snapshot(state);
  const int64_t wall = state.wall_ms();

  std::vector<NowPlaying> macos;
  const std::optional<ReaderState> reader = reader_state(state);
  std::optional<Session> system = system_session(reader, wall);
  if (system) {
    NowPlaying n;
    n.app_id = system->app_id;
    n.title = system->title;
    n.playing = system->playing;
    n.position_ms = system->position_ms;
    n.duration_ms = system->duration_ms;
    n.can_seek = system->can_seek;
    n.is_current = system->is_current;
    n.app_name = reader->app_name.value_or(system->app_id);
    n.artist = reader->artist.value_or("");
    if (auto it = state.system_icons.find(system->app_id); it != state.system_icons.end()) {
      n.app_icon = it->second;
    } else if (reader->app_icon) {
      if (auto url = artwork_data_url(*reader->app_icon, kSystemIconSize)) {
        state.system_icons.emplace(system->app_id, *url);
        n.app_icon = std::move(url);
      }
    }
    if (reader->artwork) n.art_id = client_key(*reader);
    n.can_play_pause = true;
    n.can_next = n.can_prev = system->can_skip;
    macos.push_back(std::move(n));
  }
  if (state.sources.adapter) {
    auto excluded = system ? std::optional<std::string>(system->app_id) : std::nullopt;
    for (NowPlaying& n :
         client_sessions(state, excluded, state.sources.adapter->read_all_clients_to_show())) {
      macos.push_back(std::move(n));
    }
  }

  // Browser apps hand their name and icon to their own tabs.
  struct HandedOver {
    std::string name;
    std::optional<std::string> icon;
  };
  std::map<std::string, HandedOver> handed_over;
  const ParsedTabs parsed = parse_tabs(tabs);
  std::vector<NowPlaying> out;
  out.reserve(macos.size() + tabs.size());
  const TabSession* current_tab = nullptr;
  for (NowPlaying& n : macos) {
    if (const ParsedTab* owner = owning_tab(parsed, n.app_id)) {
      handed_over[owner->id->browser_key] = {n.app_name, n.app_icon};
      if (n.is_current) current_tab = current_tab_of(parsed, *owner);
    } else {
      out.push_back(std::move(n));
    }
  }

  for (const ParsedTab& p : parsed.tabs) {
    const TabSession& t = *p.tab;
    if (!t.tab.playing && !t.tab.last_played_at) continue;
    NowPlaying n = tab_entry<NowPlaying>(t, wall, current_tab);
    if (!p.id || p.id->browser_key.empty()) {
      n.app_name = "Browser";
    } else if (auto it = handed_over.find(p.id->browser_key); it != handed_over.end()) {
      n.app_name = it->second.name;
      n.app_icon = it->second.icon;
    } else {
      n.app_name = upper_first(p.id->browser_key);
    }
    n.artist = trim(t.tab.artist).empty() ? page_host(t.tab.url) : t.tab.artist;
    if (t.tab.artwork_url) n.art_id = "url:" + *t.tab.artwork_url;
    if (t.tab.playback_rate > 0) n.rate = t.tab.playback_rate;
    n.can_play_pause = true;
    n.can_next = t.tab.can_next;
    n.can_prev = t.tab.can_prev;
    n.can_set_rate = true;
    if (t.tab.last_played_at) {
      n.own_idle = std::chrono::milliseconds(std::max<int64_t>(wall - *t.tab.last_played_at, 0));
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<nanoseconds> session_recency(const EngineState& state, const NowPlaying& entry,
                                           Instant now) {
  if (auto it = state.last_played.find(entry.app_id);
      it != state.last_played.end() && it->second.last_playing) {
    nanoseconds ago = since(now, *it->second.last_playing);
    if (entry.own_idle) ago = std::min<nanoseconds>(ago, *entry.own_idle);
    return ago;
  }
  if (entry.own_idle) return nanoseconds(*entry.own_idle);
  return std::nullopt;
}

std::vector<NowPlaying> build_now_playing_reply(EngineState& state, Instant now) {
  std::vector<NowPlaying> entries = collect_sessions(state);
  update_play_history(state, entries, now);
  // The card the keys act on, chosen as the keys choose, over the sessions
  // of the same reads (the adapter's clients from the list just shown; the
  // history was just brought up to date). Chosen before the dismissed and
  // trimmed entries go: a target that is not shown marks no card rather
  // than another one.
  std::optional<std::string> target;
  if (auto chosen = media_key_target(
          state, without_paused_dismissed(state, snapshot(state, true, true)), now, &entries)) {
    target = chosen->app_id;
  }
  apply_dismissed(state, entries);

  const Settings settings = state.settings();
  for (NowPlaying& n : entries) {
    const SeekSteps steps = seek_steps_for_app(settings, n.app_id);
    n.back_seconds = steps.back;
    n.forward_seconds = steps.forward;
  }

  // Playing first; then by recency, entries without one last; stable.
  struct Keyed {
    std::optional<nanoseconds> recency;
    NowPlaying entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (NowPlaying& n : entries) {
    auto recency = session_recency(state, n, now);
    keyed.push_back({recency, std::move(n)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.playing != b.entry.playing) return a.entry.playing;
    if (a.recency.has_value() != b.recency.has_value()) return a.recency.has_value();
    return a.recency && *a.recency < *b.recency;
  });

  std::vector<NowPlaying> reply;
  std::size_t idle = 0;
  for (Keyed& k : keyed) {
    bool keep = k.entry.playing;
    if (!keep && ++idle <= kKeptIdle) keep = true;
    if (!keep) {
      if (k.recency) {
        keep = *k.recency <= kTrimAge;
      } else {
        auto it = state.last_played.find(k.entry.app_id);
        keep = it == state.last_played.end() || since(now, it->second.first_seen) <= kTrimAge;
      }
    }
    if (keep) reply.push_back(std::move(k.entry));
  }

  for (NowPlaying& n : reply) n.key_target = target && n.app_id == *target;
  return reply;
}

std::vector<Session> key_candidates(EngineState& state, Instant now) {
  std::vector<Session> sessions = sessions_snapshot(state);
  update_play_history(state, sessions, now);
  return without_paused_dismissed(state, std::move(sessions));
}

std::optional<Session> live_pinned_target(EngineState& state) {
  if (!state.pinned) return std::nullopt;
  // The adapter's clients come after the system session, and their ids are
  // never tab ids, so leaving them out cannot change which session is found.
  for (Session& s : snapshot(state, false)) {
    if (s.app_id != *state.pinned) continue;
    if (!s.playing) return std::nullopt;
    // What the play history's update would have done for the pin.
    state.pinned_unseen_since.reset();
    return std::move(s);
  }
  return std::nullopt;
}

std::optional<Session> pinned_or_last_playing(const EngineState& state,
                                              const std::vector<Session>& candidates) {
  if (const Session* target = key_target_among(state, candidates)) return *target;
  return std::nullopt;
}

namespace {

// The first of `candidates` with a recency, replaced by a later one with a
// strictly smaller one; none when no candidate has a recency.
std::optional<Session> most_recent(const EngineState& state, const std::vector<NowPlaying>& listed,
                                   const std::vector<const Session*>& candidates, Instant now) {
  std::unordered_map<std::string_view, const NowPlaying*> by_id;
  by_id.reserve(listed.size());
  for (const NowPlaying& n : listed) by_id.try_emplace(n.app_id, &n);
  const Session* best = nullptr;
  nanoseconds best_recency{};
  for (const Session* s : candidates) {
    auto entry = by_id.find(s->app_id);
    if (entry == by_id.end()) continue;
    auto recency = session_recency(state, *entry->second, now);
    if (!recency) continue;
    if (!best || *recency < best_recency) {
      best = s;
      best_recency = *recency;
    }
  }
  if (best) return *best;
  return std::nullopt;
}

}  // namespace

std::optional<Session> pick_key_target(EngineState& state, const std::vector<Session>& candidates,
                                       Instant now, const std::vector<NowPlaying>* listed) {
  if (candidates.empty()) return std::nullopt;
  std::vector<NowPlaying> collected;
  if (!listed) {
    collected = collect_sessions(state);
    listed = &collected;
  }
  std::vector<const Session*> all;
  for (const Session& s : candidates) all.push_back(&s);
  if (auto best = most_recent(state, *listed, all, now)) return best;
  for (const Session& s : candidates) {
    if (s.is_current) return s;
  }
  return candidates.front();
}

std::optional<Session> media_key_target(EngineState& state, const std::vector<Session>& candidates,
                                        Instant now, const std::vector<NowPlaying>* listed) {
  if (auto target = pinned_or_last_playing(state, candidates)) return target;
  return pick_key_target(state, candidates, now, listed);
}

namespace {

std::optional<std::string> frontmost_bundle(const EngineState& state) {
  if (!state.sources.workspace) return std::nullopt;
  return state.sources.workspace->frontmost_bundle_id();
}

bool belongs_to_bundle(std::string_view app_id, const std::string& bundle) {
  if (auto tab = parse_tab_session_id(app_id)) {
    const std::string_view browser = browser_bundle_id(tab->browser_key);
    return !browser.empty() && bundle == browser;
  }
  const std::string_view own = app_id.substr(0, app_id.find('#'));
  if (own == bundle) return true;
  // A second instance of a program ("mpv.instance4242") belongs to the
  // program's desktop entry ("mpv").
  const auto instance = own.find(".instance");
  return instance != std::string_view::npos && own.substr(0, instance) == bundle;
}

}  // namespace

bool is_frontmost_app(const EngineState& state, std::string_view app_id) {
  const std::optional<std::string> bundle = frontmost_bundle(state);
  return bundle && belongs_to_bundle(app_id, *bundle);
}

std::optional<Session> skip_key_target(EngineState& state, Instant now) {
  if (auto target = live_pinned_target(state)) return target;
  return media_key_target(state, key_candidates(state, now), now);
}

std::optional<Session> pick_key_target_for_play_pause(EngineState& state, Instant now) {
  if (auto target = live_pinned_target(state)) return target;
  const std::vector<Session> candidates = key_candidates(state, now);
  if (auto target = pinned_or_last_playing(state, candidates)) return target;
  // The frontmost app is asked once, not once per candidate.
  std::vector<const Session*> frontmost;
  if (const std::optional<std::string> bundle = frontmost_bundle(state)) {
    for (const Session& s : candidates) {
      if (belongs_to_bundle(s.app_id, *bundle)) frontmost.push_back(&s);
    }
  }
  if (!frontmost.empty()) {
    if (auto best = most_recent(state, collect_sessions(state), frontmost, now)) return best;
    return *frontmost.front();
  }
  return pick_key_target(state, candidates, now);
}

void update_play_history(EngineState& state, const std::vector<Session>& sessions, Instant now) {
  update_history(state, sessions, now);
}

void update_play_history(EngineState& state, const std::vector<NowPlaying>& sessions, Instant now) {
  update_history(state, sessions, now);
}

}  // namespace tunewell
