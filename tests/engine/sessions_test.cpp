/*
 * Runs the engine's session code against fake sources and checks which sessions it lists, how it
 * names and times them, and which one the media keys act on. A Fixture holds the fake reader,
 * adapter, browser tabs, workspace and clock; a test sets these, then calls the functions that
 * turn them into sessions, the panel's reply or a key target. The engine state in the fixture
 * keeps play history, the pin, command routes and cached names and icons between calls, so the
 * order of calls and clock steps matters in several tests. Some tests make a second Fixture to
 * start without that history.
 */
#include "engine/sessions.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/engine_fakes.hpp"
#include "engine/clients.hpp"
#include "engine/control_actions.hpp"
#include "engine/engine.hpp"
#include "engine/names.hpp"
#include "engine/session_json.hpp"

namespace tunewell {
namespace {

using namespace testing;

// Keeps the order of the list, so comparing the result checks the sorting as well as which
// sessions are present. It takes lists of Session and of NowPlaying alike, since it reads nothing
// but app_id.
std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.app_id);
  return out;
}

// The pointer leads into the caller's list, so the list must be kept in a variable for as long as
// the result is used. An id that is not listed gives nullptr.
const NowPlaying* find(const std::vector<NowPlaying>& list, const std::string& id) {
  for (const auto& n : list) {
    if (n.app_id == id) return &n;
  }
  return nullptr;
}

// Returns the first marked session and does not notice a second mark. An empty result means that
// no session in the list is marked.
std::optional<std::string> key_target(const std::vector<NowPlaying>& list) {
  for (const auto& n : list) {
    if (n.key_target) return n.app_id;
  }
  return std::nullopt;
}

TEST(SessionJson, KeysInOrderAndOddRatesAsNull) {
  Session s;
  s.app_id = "a";
  s.position_ms = 5;
  // Comparing the written text rather than single fields also pins the order of the keys, and
  // shows that an unset duration is written as null instead of being left out.
  EXPECT_EQ(tw::json::write(to_json(s)),
            R"({"appId":"a","title":"","playing":false,"canSeek":false,"canSkip":false,)"
            R"("positionMs":5,"durationMs":null,"isCurrent":false,"episode":false})");

  NowPlaying n;
  n.app_id = "a";
  n.rate = 1.5;
  n.back_seconds = 15;
  EXPECT_EQ(tw::json::write(to_json(n)),
            R"({"appId":"a","appName":"","appIcon":null,"title":"","artist":"","artId":null,)"
            R"("playing":false,"canPlayPause":false,"canNext":false,"canPrev":false,)"
            R"("canSeek":false,"positionMs":null,"durationMs":null,"rate":1.5,)"
            R"("canSetRate":false,"backSeconds":15,"forwardSeconds":0,"keyTarget":false})");
  // JSON has no way to write NaN or infinity, so such a rate has to become null for the output to
  // remain valid.
  for (double odd : {NAN, INFINITY}) {
    n.rate = odd;
    EXPECT_TRUE(to_json(n).find("rate")->is_null());
  }
}

TEST(TabSessions, PositionRateArtistAndEpisode) {
  Fixture f;
  TabSession t = tab("chrome", 1, true);
  // Reported 2 s ago at 10 s and playing at 1.5, the tab would now be at 10,000 + 2,000 * 1.5 =
  // 13,000 ms, which is past its 11,000 ms duration.
  t.tab.position_ms = 10'000;
  t.tab.playback_rate = 1.5;
  t.tab.updated_at = f.clock->wall_ - 2000;
  t.tab.duration_ms = 11'000;
  t.tab.artist = "  ";
  t.tab.url = "https://me@www.example.com/watch?v=1#t";
  t.tab.last_played_at = f.clock->wall_;
  // Copied after the fields above are set, so this tab differs from the first in its id and in
  // being paused. A different position can then come only from the playing flag.
  TabSession paused = t;
  paused.id = "chrome!tab2";
  paused.tab.playing = false;
  TabSession unknown_length = tab("chrome", 3, true);
  // The 500 ms set here do not reach the session, which has no position and cannot be sought, and
  // the negative rate is listed as no rate.
  unknown_length.tab.position_ms = 500;
  unknown_length.tab.playback_rate = -1;
  TabSession never_played = tab("brave", 4, false);
  f.tabs->tabs = {t, paused, unknown_length, never_played};

  auto sessions = sessions_snapshot(f.state);
  ASSERT_EQ(ids(sessions),
            (std::vector<std::string>{"chrome!tab1", "chrome!tab2", "chrome!tab3", "brave!tab4"}));
  EXPECT_EQ(sessions[0].position_ms, 11'000u);  // clamped to the duration
  EXPECT_EQ(sessions[1].position_ms, 10'000u);  // paused: not extrapolated
  EXPECT_EQ(sessions[2].position_ms, std::nullopt);
  EXPECT_FALSE(sessions[2].can_seek);
  EXPECT_TRUE(sessions[0].can_seek);
  EXPECT_TRUE(sessions[0].episode);  // no artist
  EXPECT_FALSE(sessions[2].episode);

  auto listed = collect_sessions(f.state);
  // The snapshot above holds four sessions, but the panel's list leaves out the paused brave tab
  // that has no last play. The paused chrome tab has one and stays.
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"chrome!tab1", "chrome!tab2", "chrome!tab3"}));
  EXPECT_EQ(listed[0].artist, "example.com");
  EXPECT_EQ(listed[0].app_name, "Chrome");
  EXPECT_EQ(listed[0].rate, 1.5);
  EXPECT_EQ(listed[2].rate, std::nullopt);
  EXPECT_EQ(listed[2].artist, "Artist");
  EXPECT_TRUE(listed[0].can_set_rate);
}

TEST(TabSessions, LongMediaIsAnEpisodeAndOddIdsAreBrowsers) {
  Fixture f;
  TabSession lecture = tab("chrome", 1, true);
  // 1,200,000 ms are 20 minutes. The tab has an artist, so it is the length that makes it an
  // episode.
  lecture.tab.duration_ms = 1'200'000;
  TabSession odd = tab("x", 2, true);
  // The text after the marker is no number, so no browser key can be read from this id. It gets
  // the general name "Browser", as does the tab whose key is empty.
  odd.id = "weird!tabx";
  TabSession empty_key = tab("", 3, true);
  f.tabs->tabs = {lecture, odd, empty_key};
  auto sessions = sessions_snapshot(f.state);
  EXPECT_TRUE(sessions[0].episode);
  auto listed = collect_sessions(f.state);
  EXPECT_EQ(listed[1].app_name, "Browser");
  EXPECT_EQ(listed[2].app_name, "Browser");
}

TEST(Deduplication, BrowserAppHandsItsNameAndIconToItsTabs) {
  Fixture f;
  Client chrome = client("com.google.Chrome", true);
  // The process id links this client to the running app 40, from which the name "Google Chrome"
  // and the icon come. The client itself gives way to its tab, so the browser is not listed twice.
  chrome.process_identifier = 40;
  f.workspace->apps = {RunningApp{40, "com.google.Chrome", "Google Chrome", true, "chrome-icon"}};
  f.adapter->clients = {client("com.example.player", false), chrome};
  f.tabs->tabs = {tab("chrome", 12, true)};

  auto listed = collect_sessions(f.state);
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"com.example.player", "chrome!tab12"}));
  EXPECT_EQ(listed[1].app_name, "Google Chrome");
  ASSERT_TRUE(listed[1].app_icon);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(listed[1].app_icon->rfind("data:image/png;base64,", 0), 0u);

  auto sessions = sessions_snapshot(f.state);
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{"com.example.player", "chrome!tab12"}));
}

TEST(Deduplication, CurrentMarkPassesToTheBrowsersLatestTab) {
  Fixture f;
  f.reader->current = reader_state("org.chromium.Chromium", true);
  TabSession a = tab("chromium", 1, false);
  a.tab.last_played_at = 100;
  TabSession b = tab("chromium", 2, false);
  b.tab.last_played_at = 300;
  TabSession c = tab("chromium", 3, false);
  TabSession other = tab("brave", 4, true);
  // Tab 2 has the latest last play of the chromium tabs, 300 against 100 and none. The brave tab
  // plays, but it belongs to another browser than the current one and must not receive the mark.
  f.tabs->tabs = {a, b, c, other};
  auto sessions = sessions_snapshot(f.state);
  // One session per tab and none for the browser itself: the reader's current app is replaced by
  // its tabs.
  ASSERT_EQ(sessions.size(), 4u);
  for (const auto& s : sessions) EXPECT_EQ(s.is_current, s.app_id == "chromium!tab2") << s.app_id;

  // A playing tab outranks a later last play.
  f.tabs->tabs[0].tab.playing = true;
  sessions = sessions_snapshot(f.state);
  for (const auto& s : sessions) EXPECT_EQ(s.is_current, s.app_id == "chromium!tab1") << s.app_id;

  // Between playing tabs the later one wins, whatever their last reports
  // (which every control moves); the panel's list carries the same mark.
  f.tabs->tabs[2].tab.playing = true;
  // Makes the last reports point the wrong way on purpose: tab 1 now has 900 while tab 3 has no
  // last play set, and the mark must still go to tab 3.
  f.tabs->tabs[0].tab.last_played_at = 900;
  sessions = sessions_snapshot(f.state);
  for (const auto& s : sessions) EXPECT_EQ(s.is_current, s.app_id == "chromium!tab3") << s.app_id;
  for (const auto& n : collect_sessions(f.state)) {
    EXPECT_EQ(n.is_current, n.app_id == "chromium!tab3") << n.app_id;
  }
}

TEST(SystemSession, FromTheReaderState) {
  ReaderState st = reader_state("com.example.music", true);
  // A position before the start is raised to 0 instead of being dropped.
  st.elapsed_seconds = -3;
  auto s = system_session(st, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->position_ms, 0u);
  EXPECT_EQ(s->duration_ms, 200'000u);
  EXPECT_TRUE(s->can_seek && s->can_skip && s->is_current);
  EXPECT_FALSE(s->episode);
  // The same state is changed step by step, so later checks include the earlier changes. A
  // duration of 0 counts as unknown, which takes away the position and seeking; the blank artist
  // set next makes it an episode.
  st.duration_seconds = 0;
  st.artist = " ";
  s = system_session(st, 0);
  EXPECT_EQ(s->position_ms, std::nullopt);
  EXPECT_FALSE(s->can_seek);
  EXPECT_TRUE(s->episode);
  // Without a bundle id there is nothing to identify the session by, so none is made, just as when
  // the reader has no state at all.
  st.bundle_id.reset();
  EXPECT_FALSE(system_session(st, 0));
  EXPECT_FALSE(system_session(std::nullopt, 0));
}

// The reader reports where the player was at a moment; while it plays, the
// position moves on from there.
TEST(SystemSession, PositionMovesOnFromTheReportedMoment) {
  // A fixed time passed in as the clock makes the results exact. The expected position is elapsed
  // plus the time since the report times the rate: 14.5 s + 4 s * 2 = 22.5 s. Nothing is added
  // without a rate or a moment, or for a moment in the future, and the sum stops at the 200 s
  // duration, as with 195 + 20.
  constexpr int64_t kWallMs = 1'700'000'000'000;
  struct Case {
    const char* name;
    bool playing;
    double elapsed;
    std::optional<double> rate;
    std::optional<int64_t> reported_ms_ago;  // none: no moment reported
    uint64_t position_ms;
  } cases[] = {
      {"playing at rate 1", true, 14.5, 1.0, 4'000, 18'500},
      {"at full precision", true, 14.5, 1.0, 1'234, 15'734},
      {"twice as fast", true, 14.5, 2.0, 4'000, 22'500},
      {"paused", false, 14.5, 0.0, 4'000, 14'500},
      {"paused with a stale rate", false, 14.5, 1.0, 4'000, 14'500},
      {"no rate", true, 14.5, std::nullopt, 4'000, 14'500},
      {"a moment ahead of the clock", true, 14.5, 1.0, -3'000, 14'500},
      {"no moment", true, 14.5, 1.0, std::nullopt, 14'500},
      {"capped at the duration", true, 195.0, 1.0, 20'000, 200'000},
      {"20 minutes into a podcast", true, 30.0, 1.0, 1'200'000, 200'000},
  };
  for (const Case& c : cases) {
    ReaderState st = reader_state("com.example.music", c.playing);
    st.elapsed_seconds = c.elapsed;
    st.playback_rate = c.rate;
    // The reader gives its moment in microseconds while the table and the clock use milliseconds,
    // hence the factor of 1000.
    if (c.reported_ms_ago) st.elapsed_at_us = (kWallMs - *c.reported_ms_ago) * 1000;
    auto s = system_session(st, kWallMs);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->position_ms, c.position_ms) << c.name;
  }
}

TEST(SystemSession, NameIconAndArtIdInTheList) {
  Fixture f;
  ReaderState st = reader_state("com.example.music", true);
  st.app_name = "Music";
  // Three bytes per pixel, so the buffer must hold 100 * 100 * 3 = 30,000 values to fit the stated
  // size.
  st.app_icon = std::make_shared<const Image>(Image{100, 100, Image::Layout::Rgb, Image::Sample::U8,
                                                    std::vector<uint8_t>(100 * 100 * 3, 7)});
  st.artwork = st.app_icon;
  st.album = "Album";
  f.reader->current = st;
  auto listed = collect_sessions(f.state);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].app_name, "Music");
  // The literal is split after each separator because a hex escape takes in all hex digits that
  // follow: "\x1fA" would read the A of "Artist" and "Album" as part of the number.
  EXPECT_EQ(listed[0].art_id, std::string("mac:com.example.music\x1fNow\x1f"
                                          "Artist\x1f"
                                          "Album"));
  ASSERT_TRUE(listed[0].app_icon);
  EXPECT_TRUE(listed[0].can_play_pause && listed[0].can_next && listed[0].can_prev);
  EXPECT_FALSE(listed[0].can_set_rate);
  EXPECT_EQ(f.state.system_icons.size(), 1u);

  // The icon is converted once per bundle, then served from the cache.
  f.reader->current->app_icon.reset();
  f.reader->current->artwork.reset();
  listed = collect_sessions(f.state);
  // The reader no longer supplies an icon, so an equal one can come only from the cache. The art
  // id has no such memory and goes when the artwork goes.
  EXPECT_EQ(listed[0].app_icon, f.state.system_icons["com.example.music"]);
  EXPECT_EQ(listed[0].art_id, std::nullopt);
  f.reader->current->app_name.reset();
  EXPECT_EQ(collect_sessions(f.state)[0].app_name, "com.example.music");
}

TEST(ClientSessions, IdsKeysTimesAndRates) {
  Fixture f;
  Client first = client("com.example.player", true);
  first.duration = 200;
  first.elapsed_time = -3;
  first.playback_rate = 1.0;
  Client second = client("com.example.player", false);
  // The second client of a bundle needs an id of its own, so its process id is appended. The third
  // has no process id and gets "#3" instead.
  second.process_identifier = 812;
  second.playback_rate = 2.0;
  Client third = client("com.example.player", false);
  Client renderer = client("com.example.browser.renderer", false);
  renderer.parent_application_bundle_identifier = "com.example.browser";
  Client empty_parent = client("com.example.solo", false);
  // An empty parent counts as no parent, so this client keeps its own bundle as its id instead of
  // getting an empty one.
  empty_parent.parent_application_bundle_identifier = "";
  empty_parent.duration = 0;
  // Given to show that a position is dropped when the duration is 0: the session has neither, and
  // cannot be sought.
  empty_parent.elapsed_time = 5;
  Client nameless;
  Client current = client("com.example.current", true);

  // The second argument is the bundle of the current app. Its client is left out of the list, and
  // so is the client without a bundle.
  auto list = client_sessions(f.state, "com.example.current",
                              {first, second, third, renderer, empty_parent, nameless, current});
  ASSERT_EQ(ids(list), (std::vector<std::string>{"com.example.player", "com.example.player#812",
                                                 "com.example.player#3", "com.example.browser",
                                                 "com.example.solo"}));
  EXPECT_EQ(list[0].position_ms, 0u);
  EXPECT_EQ(list[0].duration_ms, 200'000u);
  EXPECT_TRUE(list[0].can_seek);
  EXPECT_EQ(list[0].rate, 1.0);
  EXPECT_EQ(list[1].rate, std::nullopt);  // paused
  EXPECT_EQ(list[4].duration_ms, std::nullopt);
  EXPECT_EQ(list[4].position_ms, std::nullopt);
  EXPECT_FALSE(list[4].can_seek);
  // The session is listed under the parent's id, but the art id and the route keep the renderer's
  // own bundle, because the renderer is the client that plays.
  EXPECT_EQ(list[3].art_id, std::string("macclient:com.example.browser.renderer\x1fSong"));
  EXPECT_EQ(f.state.override_bundles["com.example.browser"], "com.example.browser.renderer");
  EXPECT_EQ(f.state.override_bundles["com.example.player#812"], "com.example.player");
  // The current app has a route although it is not listed here. check_current_app falls back on
  // such a route while the reader does not know what is current.
  EXPECT_EQ(f.state.override_bundles["com.example.current"], "com.example.current");
  EXPECT_EQ(list[0].app_name, "com.example.player");

  // A player that quit leaves the routes with the read that no longer lists it.
  client_sessions(f.state, std::nullopt, {first, renderer});
  EXPECT_EQ(f.state.override_bundles,
            (std::map<std::string, std::string>{
                {"com.example.player", "com.example.player"},
                {"com.example.browser", "com.example.browser.renderer"}}));
}

TEST(ClientSessions, NameAndIconOfTheResponsibleApp) {
  Fixture f;
  // Process 900 belongs to app 100, which supplies the name and icon for the helper. For 901 the
  // answer is 0, no responsible app, and the client's own process is looked up instead.
  f.state.sources.responsible_pid = [](int32_t pid) { return pid == 900 ? 100 : 0; };
  f.workspace->apps = {RunningApp{100, "org.example.App", "Example", true, "icon"},
                       RunningApp{901, "org.example.Other", "Other", true, std::nullopt}};
  Client helper = client("org.example.App.helper", true);
  helper.process_identifier = 900;
  Client other = client("org.example.Other", true);
  other.process_identifier = 901;
  auto list = client_sessions(f.state, std::nullopt, {helper, other});
  EXPECT_EQ(list[0].app_name, "Example");
  EXPECT_TRUE(list[0].app_icon);
  EXPECT_EQ(list[1].app_name, "Other");
  EXPECT_FALSE(list[1].app_icon);

  // Looked up once per app key.
  f.workspace->apps.clear();
  // The workspace is empty now, so "Example" can come only from what the first call kept in the
  // state.
  list = client_sessions(f.state, std::nullopt, {helper});
  EXPECT_EQ(list[0].app_name, "Example");
}

// The reader sends to whatever is current, so it carries a command only for
// the app it knows to be current; other apps go by the adapter to their own
// player, or are refused.
TEST(CheckCurrentApp, ReaderOnlyForTheAppItKnowsToBeCurrent) {
  const std::string refused = "macOS only lets OVN control the app that's currently playing";
  ReaderState untitled = reader_state("com.example.untitled", true);
  // A missing title must not make the reader's app count as unknown: the last table rows with this
  // state still expect its bundle to be compared.
  untitled.title.reset();
  struct Case {
    const char* name;
    std::optional<ReaderState> reader;
    bool adapter;
    std::string app;
    std::optional<std::string> route;  // "reader", a bundle, or none: refused
  } cases[] = {
      {"the current app", reader_state("com.example.current", true), true, "com.example.current",
       "reader"},
      {"another app", reader_state("com.example.current", true), true, "com.example.other",
       "other.bundle"},
      {"unknown to both", reader_state("com.example.current", true), true, "com.example.unknown",
       std::nullopt},
      {"another app without an adapter", reader_state("com.example.current", true), false,
       "com.example.other", std::nullopt},
      {"an untitled current app", untitled, true, "com.example.other", "other.bundle"},
      {"an untitled current app itself", untitled, true, "com.example.untitled", "reader"},
      // Before the reader's first report and while it restarts.
      {"reader not knowing: known to the adapter", std::nullopt, true, "com.example.current", "x"},
      {"reader not knowing: unknown", std::nullopt, true, "com.example.unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.reader->current = c.reader;
    // The routes below are set in this case too, yet "com.example.other" must be refused: a route
    // is of no use without the adapter that would carry the command.
    if (!c.adapter) f.state.sources.adapter.reset();
    // Two of the routes differ from their app ids, so the result tells which way was chosen. If
    // the adapter's route were used for the current app, "x" would show up instead of "reader".
    f.state.override_bundles = {{"com.example.current", "x"},
                                {"com.example.other", "other.bundle"},
                                {"com.example.untitled", "com.example.untitled"}};
    // The result has three outcomes: an error is the refusal, a bundle names the player to address
    // through the adapter, and success without a bundle means the reader.
    auto route = check_current_app(f.state, c.app);
    if (!c.route) {
      ASSERT_FALSE(route) << c.name;
      EXPECT_EQ(route.error(), refused) << c.name;
      continue;
    }
    ASSERT_TRUE(route) << c.name << ": " << route.error();
    EXPECT_EQ(route->value_or("reader"), *c.route) << c.name;
  }
}

TEST(NowPlayingReply, SortsPlayingFirstThenByRecency) {
  Fixture f;
  TabSession old_tab = tab("chrome", 1, false);
  old_tab.tab.last_played_at = f.clock->wall_ - 60'000;
  TabSession recent_tab = tab("chrome", 2, false);
  recent_tab.tab.last_played_at = f.clock->wall_ - 1'000;
  // The idle client is given first, so the expected order cannot come from the input. The tabs
  // follow the playing client by their last play, 1 s and 60 s ago, and the idle client, which has
  // none, comes last.
  f.adapter->clients = {client("com.example.idle", false), client("com.example.playing", true)};
  f.tabs->tabs = {old_tab, recent_tab};
  auto reply = build_now_playing_reply(f.state, f.now());
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"com.example.playing", "chrome!tab2",
                                                  "chrome!tab1", "com.example.idle"}));
  EXPECT_EQ(reply[0].back_seconds, 15u);
  EXPECT_EQ(reply[0].forward_seconds, 30u);
  EXPECT_EQ(key_target(reply), "com.example.playing");
}

TEST(NowPlayingReply, KeepsFourIdleSessionsAndRecentOnes) {
  Fixture f;
  for (int i = 1; i <= 8; ++i) {
    f.adapter->clients.push_back(client(fmt::format("app{}", i), false));
  }
  // The reply is not needed, but the call is: it records when the eight apps were first seen. Two
  // hours later they are old, while app9 is new and stays in addition to the four idle ones.
  build_now_playing_reply(f.state, f.now());
  f.clock->advance(std::chrono::hours(2));
  f.adapter->clients.push_back(client("app9", false));
  auto reply = build_now_playing_reply(f.state, f.now());
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"app1", "app2", "app3", "app4", "app9"}));
  // Nothing has played: the keys act on the first session, which is marked.
  EXPECT_EQ(key_target(reply), "app1");

  // An idle session that played within the hour stays, one that played
  // longer ago goes.
  Fixture g;
  for (int i = 1; i <= 6; ++i) g.adapter->clients.push_back(client(fmt::format("app{}", i), true));
  // Records that all six are playing at this moment. The hour is measured from here, since they
  // are paused before the clock moves.
  build_now_playing_reply(g.state, g.now());
  for (auto& c : g.adapter->clients) c.playing = false;
  g.clock->advance(std::chrono::seconds(3600));
  auto kept = build_now_playing_reply(g.state, g.now());
  EXPECT_EQ(kept.size(), 6u);  // exactly one hour: kept
  g.clock->advance(std::chrono::seconds(1));
  // The call at exactly one hour must not renew the sessions, or they would still count as recent
  // one second later.
  EXPECT_EQ(build_now_playing_reply(g.state, g.now()).size(), 4u);
}

TEST(NowPlayingReply, KeyTargetPinnedOrLatestStarted) {
  Fixture f;
  f.adapter->clients = {client("first", true), client("paused", false)};
  // Lets the state record the start of "first". Without this call both players would be seen
  // starting at the same moment, and the 10 s between them would be lost.
  build_now_playing_reply(f.state, f.now());
  f.clock->advance(10s);
  f.adapter->clients.push_back(client("second", true));
  EXPECT_EQ(key_target(build_now_playing_reply(f.state, f.now())), "second");

  // A pin wins even though its session is paused and others play. A pin on a session that is not
  // listed is ignored, and the latest start decides again.
  f.state.pinned = "paused";
  EXPECT_EQ(key_target(build_now_playing_reply(f.state, f.now())), "paused");
  f.state.pinned = "gone";
  EXPECT_EQ(key_target(build_now_playing_reply(f.state, f.now())), "second");
}

TEST(NowPlayingReply, SameStartGoesToTheCurrentThenTheFirstListed) {
  Fixture f;
  // Both are first seen playing in the same call, so their starts are equal and the list order
  // decides.
  f.adapter->clients = {client("a", true), client("b", true)};
  EXPECT_EQ(key_target(build_now_playing_reply(f.state, f.now())), "a");

  Fixture g;
  g.adapter->clients = {client("a", true)};
  g.reader->current = reader_state("sys", true);
  auto reply = build_now_playing_reply(g.state, g.now());
  EXPECT_EQ(key_target(reply), "sys");

  // The current mark wins over the list order for the keys too.
  Fixture h;
  h.adapter->clients = {client("a", true)};
  h.reader->current = reader_state("org.chromium.Chromium", true);
  h.tabs->tabs = {tab("chromium", 1, true)};
  auto candidates = key_candidates(h.state, h.now());
  ASSERT_EQ(ids(candidates), (std::vector<std::string>{"a", "chromium!tab1"}));
  // "a" is listed first and both have the same start, so the tab can win only by the current mark,
  // which it takes over from its browser.
  EXPECT_EQ(pinned_or_last_playing(h.state, candidates)->app_id, "chromium!tab1");
}

// A browser's playing tabs as its extension reports them: every report
// carries the time of the report as the last play, and a seek is reported
// at once with the new position.
struct Browser {
  // Naming the browser itself as the reader's current app means that one of its tabs takes over
  // the mark. The fixture is held by reference and must outlive this object.
  explicit Browser(Fixture& fixture) : f(fixture) {
    f.reader->current = reader_state("org.chromium.Chromium.instance7", true);
  }
  void open(uint64_t id, bool playing) {
    TabSession t = tab("chromium", id, playing, fmt::format("Song {}", id));
    // With 60 s played out of 600 s, a jump of 15 s back or 30 s forward stays clear of both ends
    // and is not cut short.
    t.tab.duration_ms = 600'000;
    t.tab.position_ms = 60'000;
    t.tab.updated_at = f.clock->wall_;
    if (playing) t.tab.last_played_at = f.clock->wall_;
    f.tabs->tabs.push_back(t);
  }
  // The reference leads into the fixture's own tabs, so changes through it are seen by the engine.
  // Do not keep it across a call of open(), which adds to the same container.
  MediaTab& at(uint64_t id) {
    for (auto& t : f.tabs->tabs) {
      if (t.tab.tab_id == id) return t.tab;
    }
    throw std::out_of_range("no tab");
  }
  void report(uint64_t id, uint64_t position_ms, bool playing) {
    MediaTab& t = at(id);
    t.position_ms = position_ms;
    t.playing = playing;
    t.updated_at = f.clock->wall_;
    t.last_played_at = f.clock->wall_;
  }
  // Carries out the requests the engine sent since the last call.
  void serve() {
    // The counter keeps a request from being carried out twice. Code that clears the request list
    // must also set served back to 0, or new requests would be skipped.
    for (; served < f.tabs->requests.size(); ++served) {
      const std::string& r = f.tabs->requests[served];
      // A request reads like "chromium!tab2 seek 31000": the number after the marker ends at the
      // space and gives 2, and the rest is "seek 31000", whose position starts at index 5. Other
      // kinds of request change nothing here.
      const uint64_t id = std::stoull(r.substr(r.find("!tab") + 4));
      const std::string rest = r.substr(r.find(' ') + 1);
      if (rest.rfind("seek ", 0) == 0) report(id, std::stoull(rest.substr(5)), at(id).playing);
      if (rest == "pause") report(id, at(id).position_ms, false);
      if (rest == "play") report(id, at(id).position_ms, true);
    }
  }
  // The card the panel marks, and the session the next and previous keys
  // would act on; both update the play history as the panel's poll and a
  // key do.
  std::pair<std::optional<std::string>, std::optional<std::string>> mark_and_key() {
    auto mark = key_target(build_now_playing_reply(f.state, f.now()));
    auto target = skip_key_target(f.state, f.now());
    return {mark, target ? std::optional(target->app_id) : std::nullopt};
  }

  Fixture& f;
  std::size_t served = 0;
};

TEST(KeyTarget, AControlOnAPlayingTabMovesNeitherTheMarkNorTheKeys) {
  Fixture f;
  Browser browser(f);
  for (uint64_t id : {1, 2, 3}) browser.open(id, true);
  auto [mark, key] = browser.mark_and_key();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark, key);
  // The three tabs start at the same moment, so the test takes whichever is marked as its
  // reference instead of expecting a certain one.
  const std::string marked = *mark;

  // "Back 15 seconds" on every other playing card in turn, each followed by
  // a tap of next: the jump goes to the marked tab.
  for (const char* clicked : {"chromium!tab1", "chromium!tab2", "chromium!tab3"}) {
    if (clicked == marked) continue;
    // The jump makes the clicked tab report later than the marked one. If the last report decided,
    // the mark would move to the clicked tab here.
    f.clock->advance(700ms);
    EXPECT_EQ(handle_control(f.state, clicked, control::Back{}, f.now()), std::nullopt);
    browser.serve();
    f.clock->advance(300ms);
    EXPECT_EQ(browser.mark_and_key(), std::pair(std::optional(marked), std::optional(marked)))
        << "after a jump on " << clicked;
    // Removes the requests of the jump, so that the single request expected below is the one sent
    // by the key.
    f.tabs->requests.clear();
    browser.served = 0;
    handle_skip_key(f.state, Gesture::Tap, SkipDirection::Next, f.now());
    ASSERT_EQ(f.tabs->requests.size(), 1u);
    EXPECT_EQ(f.tabs->requests[0].substr(0, f.tabs->requests[0].find(' ')), marked);
    browser.serve();
  }

  // Speed, seek and play on a playing tab do not count as starting to play.
  const std::string other = marked == "chromium!tab1" ? "chromium!tab2" : "chromium!tab1";
  // The element type has to be written out, because no common type can be deduced from a braced
  // list of three different controls.
  for (Control c :
       std::vector<Control>{control::SetRate{1.5}, control::SeekTo{5000}, control::Forward{}}) {
    f.clock->advance(1s);
    handle_control(f.state, other, c, f.now());
    browser.serve();
    EXPECT_EQ(browser.mark_and_key().first, marked);
  }

  // A tab paused and played again after the gap does start a run: both move.
  EXPECT_EQ(handle_control(f.state, other, control::PlayPause{}, f.now()), std::nullopt);
  browser.serve();
  // The tab is paused during this read, so the engine sees the pause between the two plays.
  EXPECT_EQ(browser.mark_and_key().second, marked);
  // The pause must be long enough to count as a break. With a shorter wait the tab could be taken
  // to continue its old run, and the mark would stay where it was.
  f.clock->advance(6s);
  EXPECT_EQ(handle_control(f.state, other, control::PlayPause{}, f.now()), std::nullopt);
  browser.serve();
  f.clock->advance(1s);
  EXPECT_EQ(browser.mark_and_key(), std::pair(std::optional(other), std::optional(other)));
}

TEST(KeyTarget, MarkAndKeysAgreeThroughPinsDismissalsAndPauses) {
  Fixture f;
  Browser browser(f);
  f.adapter->clients = {client("org.mpris.MediaPlayer2.mpv", true)};
  for (uint64_t id : {1, 2}) browser.open(id, true);
  browser.open(3, false);
  // The steps build on one another and cannot be reordered freely. Select, for example, pins tab 1
  // the first time and unpins it the second, and tab 3 is dismissed while it is still playing from
  // an earlier step.
  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"start", [] {}},
      {"tab 3 plays", [&] { browser.report(3, 0, true); }},
      {"pin tab 1", [&] { handle_control(f.state, "chromium!tab1", control::Select{}, f.now()); }},
      {"seek tab 2", [&] { handle_control(f.state, "chromium!tab2", control::Back{}, f.now()); }},
      {"unpin", [&] { handle_control(f.state, "chromium!tab1", control::Select{}, f.now()); }},
      {"dismiss tab 3 while playing", [&] { dismiss(f.state, "chromium!tab3"); }},
      {"mpv pauses", [&] { f.adapter->clients[0].playing = false; }},
      {"tab 3 pauses", [&] { browser.report(3, 1000, false); }},
      {"every tab pauses",
       [&] {
         for (uint64_t id : {1, 2}) browser.report(id, 1000, false);
       }},
  };
  for (const Step& step : steps) {
    step.act();
    browser.serve();
    // Separates the steps in time, so that what starts in one step is later than what started
    // before it.
    f.clock->advance(2s);
    auto [mark, key] = browser.mark_and_key();
    // A mark can only be missing for a session the panel does not show.
    if (mark || !key) {
      // Also covers the case where neither a mark nor a key target exists: two empty values are
      // equal.
      EXPECT_EQ(mark, key) << step.name;
    } else {
      // The dismissed tab 3 is gone from the panel but still plays, so it stays a candidate for
      // the keys and no card can carry the mark.
      EXPECT_EQ(key, "chromium!tab3") << step.name;
    }
  }
}

// Nothing plays: the keys still act on the tab that played last, and that
// is the card the panel marks; a tap of next jumps on it.
TEST(KeyTarget, EveryTabPausedTheMarkIsWhereTheKeysAct) {
  Fixture f;
  Browser browser(f);
  for (uint64_t id : {1, 2, 3}) browser.open(id, true);
  f.clock->advance(2s);
  // The tab that pauses last is neither the first nor the last in the list, so the expected result
  // cannot come from the list order.
  for (uint64_t id : {3, 1, 2}) {
    browser.report(id, 1000, false);  // tab 2 pauses last
    f.clock->advance(1s);
  }
  auto [mark, key] = browser.mark_and_key();
  EXPECT_EQ(mark, "chromium!tab2");
  EXPECT_EQ(key, "chromium!tab2");
  handle_skip_key(f.state, Gesture::Tap, SkipDirection::Next, f.now());
  ASSERT_EQ(f.tabs->requests.size(), 1u);
  // The tab was paused at 1,000 ms, and the default forward jump adds 30,000 ms. The seconds
  // passed since do not count, because a paused position stands still.
  EXPECT_EQ(f.tabs->requests[0], "chromium!tab2 seek 31000");
}

TEST(NowPlayingReply, JumpLengthsFromTheRules) {
  Fixture f;
  Settings s;
  // Spaces around the rule's name and its case do not matter, and "podcast" is found inside
  // "podcasts". The rule has no forward length, so the general 30 s apply there.
  s.rules = {AppRule{" PODcast ", RuleMode::Track, 5, std::nullopt}};
  f.settings->replace(s);
  f.adapter->clients = {client("com.example.podcasts", true), client("com.example.music", true)};
  auto reply = build_now_playing_reply(f.state, f.now());
  const NowPlaying* pod = find(reply, "com.example.podcasts");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->back_seconds, 5u);
  EXPECT_EQ(pod->forward_seconds, 30u);
  EXPECT_EQ(find(reply, "com.example.music")->back_seconds, 15u);
}

TEST(SeekSteps, FirstMatchingRuleWins) {
  Settings s;
  s.back_seconds = 10;
  s.forward_seconds = 20;
  // The blank rule comes first and must match nothing, or each app would get 1 and 1.
  // "com.spotify.client" fits both other rules and takes the earlier one: 3 back, and 20 forward
  // from the general settings because that rule leaves it open. "spotlight" fits only "spot".
  s.rules = {AppRule{"  ", RuleMode::Track, 1, 1}, AppRule{"Spotify", RuleMode::Track, 3, {}},
             AppRule{"spot", RuleMode::Seek, 4, 4}};
  struct Case {
    const char* app_id;
    uint32_t back, forward;
    RuleMode mode;
  } cases[] = {
      {"com.spotify.client", 3, 20, RuleMode::Track},
      {"SPOTIFY", 3, 20, RuleMode::Track},
      {"com.example.spotlight", 4, 4, RuleMode::Seek},
      {"com.example.music", 10, 20, RuleMode::Seek},
  };
  for (const auto& c : cases) {
    SeekSteps steps = seek_steps_for_app(s, c.app_id);
    EXPECT_EQ(steps.back, c.back) << c.app_id;
    EXPECT_EQ(steps.forward, c.forward) << c.app_id;
    EXPECT_EQ(steps.mode, c.mode) << c.app_id;
  }
}

TEST(KeyTarget, PlayPausePrefersPinThenPlayingThenFrontmostThenRecent) {
  Fixture f;
  TabSession older = tab("chrome", 1, false);
  older.tab.last_played_at = f.clock->wall_ - 50'000;
  TabSession newer = tab("chrome", 2, false);
  newer.tab.last_played_at = f.clock->wall_ - 5'000;
  f.tabs->tabs = {older, newer};
  // This client has no last play, so it can win further down only by being frontmost, not by
  // recency.
  f.adapter->clients = {client("com.example.idle", false)};

  // Nothing plays: the most recently active session.
  EXPECT_EQ(pick_key_target_for_play_pause(f.state, f.now())->app_id, "chrome!tab2");
  // The frontmost app's sessions come first.
  f.workspace->frontmost = "com.example.idle";
  auto target = pick_key_target_for_play_pause(f.state, f.now());
  EXPECT_EQ(target->app_id, "com.example.idle");
  // A playing session beats the frontmost app; a pin beats both.
  f.tabs->tabs[0].tab.playing = true;
  EXPECT_EQ(pick_key_target_for_play_pause(f.state, f.now())->app_id, "chrome!tab1");
  // Tab 2 is paused while tab 1 plays and the idle app is still frontmost, so the pin has to win
  // against both at once.
  f.state.pinned = "chrome!tab2";
  EXPECT_EQ(pick_key_target_for_play_pause(f.state, f.now())->app_id, "chrome!tab2");
}

TEST(KeyTarget, WithoutRecencyTheCurrentThenTheFirst) {
  Fixture f;
  f.adapter->clients = {client("a", false), client("b", false)};
  auto candidates = key_candidates(f.state, f.now());
  EXPECT_EQ(pick_key_target(f.state, candidates, f.now())->app_id, "a");
  f.reader->current = reader_state("sys", false);
  // The candidates must be collected again, because the first list was made before the reader had
  // a current app.
  candidates = key_candidates(f.state, f.now());
  EXPECT_EQ(pick_key_target(f.state, candidates, f.now())->app_id, "sys");
  // Without candidates the result is empty, so callers have to check it before reading an id.
  EXPECT_FALSE(pick_key_target(f.state, {}, f.now()));
}

TEST(KeyTarget, DismissedSessionsAreCandidatesOnlyWhilePlaying) {
  Fixture f;
  f.adapter->clients = {client("paused", false), client("playing", true)};
  // Both ids are in the map, and the one that plays remains a candidate. The test of marks and
  // keys above depends on this when it dismisses tab 3.
  f.state.dismissed = {{"paused", true}, {"playing", false}};
  EXPECT_EQ(ids(key_candidates(f.state, f.now())), (std::vector<std::string>{"playing"}));
}

TEST(FrontmostApp, BundlesAndBrowserKeys) {
  Fixture f;
  // Takes the id from the function instead of a literal, because it differs by platform:
  // com.google.Chrome on Apple systems and google-chrome elsewhere.
  f.workspace->frontmost = std::string(browser_bundle_id("chrome"));
  EXPECT_TRUE(is_frontmost_app(f.state, "chrome!tab3"));
  EXPECT_FALSE(is_frontmost_app(f.state, "brave!tab3"));
  // "firefox" has no known bundle id and gives an empty text, which must not count as a match for
  // the frontmost app.
  EXPECT_FALSE(is_frontmost_app(f.state, "firefox!tab3"));
  f.workspace->frontmost = "com.example.player";
  // The "#812" that tells clients of one bundle apart is dropped before comparing. What remains
  // must be equal: "com.example.player2" merely begins with the frontmost id.
  EXPECT_TRUE(is_frontmost_app(f.state, "com.example.player#812"));
  EXPECT_FALSE(is_frontmost_app(f.state, "com.example.player2"));
  // Instances of a program belong to its desktop entry.
  f.workspace->frontmost = "mpv";
  EXPECT_TRUE(is_frontmost_app(f.state, "mpv"));
  EXPECT_TRUE(is_frontmost_app(f.state, "mpv.instance4242"));
  // Both endings can occur together, so "#7" and ".instance4242" have to be removed to arrive at
  // "mpv".
  EXPECT_TRUE(is_frontmost_app(f.state, "mpv.instance4242#7"));
  EXPECT_FALSE(is_frontmost_app(f.state, "mpvx.instance4242"));
  EXPECT_FALSE(is_frontmost_app(f.state, "other.instance4242"));
  f.workspace->frontmost.reset();
  EXPECT_FALSE(is_frontmost_app(f.state, "com.example.player"));
}

}  // namespace
}  // namespace tunewell
