/*
 * Drives handle_control and handle_skip_key against fakes and checks both the returned text and
 * what the fakes recorded. A control names a session by id and takes one of three routes: the
 * reader for the system's current app, the adapter for other apps, and the tabs for ids such as
 * chrome!tab1. A result of std::nullopt means success and a string is the error; whether an event
 * is emitted is a separate matter, and some errors are returned without one. Calls on one fixture
 * share its state, so the last seek, the pin and the fake clock carry over between them.
 */
#include <gtest/gtest.h>

#include "common/engine_fakes.hpp"
#include "engine/control_actions.hpp"
#include "engine/sessions.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

using namespace testing;

// The system's current app at 1:00 of 3:20, playing.
Fixture with_current_app(std::string bundle = "com.example.music") {
  Fixture f;
  f.reader->current = reader_state(std::move(bundle), true);
  return f;
}

// The rules are assigned even when the argument is left out, so such a test runs with an empty
// list whatever Settings starts with. Back comes before forward: jumps(15, 10) means 15 s back and
// 10 s forward.
Settings jumps(uint32_t back, uint32_t forward, std::vector<AppRule> rules = {}) {
  Settings s;
  s.back_seconds = back;
  s.forward_seconds = forward;
  s.rules = std::move(rules);
  return s;
}

// An id that matches no session ends the call with a text for the caller and no event, unlike a
// refusal by a player, which is both returned and reported.
TEST(Control, UnknownSessionIsAnErrorAndNotReported) {
  Fixture f;
  auto error = handle_control(f.state, "com.example.gone", control::PlayPause{}, f.now());
  EXPECT_EQ(error, "com.example.gone has no media session anymore");
  EXPECT_TRUE(f.events->emitted.empty());
}

// The reader and the adapter get the same toggle command, 2, whether the app plays or not, while a
// tab gets an explicit pause or play chosen from its playing flag. The summary is the opposite of
// the state seen before the call, so a playing app gives "Paused".
TEST(Control, PlayPauseThroughEachPath) {
  Fixture f = with_current_app();
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::PlayPause{}, f.now()),
            std::nullopt);
  EXPECT_EQ(f.reader->sent, (std::vector<unsigned>{2}));
  // The answer stays the engine's own text; the reader's goes to the log.
  tw::log::Capture log;
  // The fake keeps this error for the rest of the test; later calls can still succeed because they
  // go to the adapter and the tabs.
  f.reader->error = "exit Some(1): no current app";
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::PlayPause{}, f.now()),
            "the now-playing app refused play/pause");
  EXPECT_TRUE(log.contains("the now-playing app refused play/pause: exit Some(1): no current app"));

  f.adapter->clients = {client("com.example.video", false), client("com.example.other", true)};
  EXPECT_EQ(handle_control(f.state, "com.example.video", control::PlayPause{}, f.now()),
            std::nullopt);
  EXPECT_EQ(f.adapter->sends, (std::vector<std::string>{"com.example.video 2"}));
  f.adapter->send_error = "exit Some(1): no such app";
  EXPECT_EQ(handle_control(f.state, "com.example.other", control::PlayPause{}, f.now()),
            "exit Some(1): no such app");

  f.tabs->tabs = {tab("chrome", 1, true), tab("chrome", 2, false)};
  f.tabs->tabs[1].tab.last_played_at = 1;
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::PlayPause{}, f.now()), std::nullopt);
  EXPECT_EQ(handle_control(f.state, "chrome!tab2", control::PlayPause{}, f.now()), std::nullopt);
  EXPECT_EQ(f.tabs->requests, (std::vector<std::string>{"chrome!tab1 pause", "chrome!tab2 play"}));

  // Six calls give six events: a failure is reported as well as returned, with the operation named
  // in front of the same text.
  EXPECT_EQ(f.summaries(),
            (std::vector<std::string>{
                "Paused", "Play/pause failed: the now-playing app refused play/pause", "Playing",
                "Play/pause failed: exit Some(1): no such app", "Paused", "Playing"}));
}

// The fake keeps an event as its name, a space and the JSON payload, so this fixes the payload's
// keys and their order. The log line joins the id and the summary.
TEST(Control, ReportsCarryTheSessionsIdAndTitle) {
  Fixture f = with_current_app();
  tw::log::Capture log;
  handle_control(f.state, "com.example.music", control::Next{}, f.now());
  ASSERT_EQ(f.events->emitted.size(), 1u);
  EXPECT_EQ(f.events->emitted[0],
            R"(media-action {"appId":"com.example.music","title":"Now","summary":"Next track"})");
  EXPECT_TRUE(log.contains("com.example.music: Next track"));
}

// The reader gets 4 for next, and both the reader and the adapter get 5 for previous. The refused
// previous is in the reader's list too, as the fake records a command that it then refuses. A
// tab's error text is passed on as it is, while the reader's is replaced by the engine's own.
TEST(Control, SkipsThroughEachPath) {
  Fixture f = with_current_app();
  f.adapter->clients = {client("com.example.video", true)};
  f.tabs->tabs = {tab("chrome", 1, true)};
  handle_control(f.state, "com.example.music", control::Next{}, f.now());
  handle_control(f.state, "com.example.video", control::Previous{}, f.now());
  handle_control(f.state, "chrome!tab1", control::Next{}, f.now());
  f.reader->error = "exit Some(1): no current app";
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::Previous{}, f.now()),
            "the now-playing app refused the skip");
  f.tabs->error = "the page has no previous / next track";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Previous{}, f.now()),
            "the page has no previous / next track");
  EXPECT_EQ(f.reader->sent, (std::vector<unsigned>{4, 5}));
  EXPECT_EQ(f.adapter->sends, (std::vector<std::string>{"com.example.video 5"}));
  EXPECT_EQ(f.summaries(),
            (std::vector<std::string>{"Next track", "Previous track", "Next track",
                                      "Skip failed: the now-playing app refused the skip",
                                      "Skip failed: the page has no previous / next track"}));
}

// Unlike play/pause and skips, a seek that the reader fails is answered as a success and reported
// with its target; the failure goes to the log. last_seek is set as well, so a jump soon
// afterwards builds on this target. Here that is 60 s plus the default 30 s, sent in microseconds
// as 90'000'000.
TEST(Control, AFailedReaderSeekStillCountsAsDone) {
  Fixture f = with_current_app();
  tw::log::Capture log;
  f.reader->error = "running /usr/bin/perl: No such file or directory (os error 2)";
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::Forward{}, f.now()),
            std::nullopt);
  EXPECT_EQ(f.reader->seeks, (std::vector<uint64_t>{90'000'000}));
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"+30 s → 1:30"}));
  ASSERT_TRUE(f.state.last_seek);
  EXPECT_TRUE(
      log.contains("the now-playing app's seek failed: running /usr/bin/perl: No such "
                   "file or directory (os error 2)"));
}

// A player can go on reporting an old position after a seek, so a jump soon after another starts
// from the last target plus the time since. The first goes to 60 + 10 = 70 s, the second to 70 + 1
// + 10 = 81 s; the reported 62 s would have given 72 s.
TEST(Control, RepeatedJumpsAddUpFromTheLastTarget) {
  Fixture f = with_current_app();
  f.settings->replace(jumps(15, 10));
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::Forward{}, f.now()),
            std::nullopt);
  f.clock->advance(1s);
  f.reader->current->elapsed_seconds = 62;  // the app lags behind
  handle_control(f.state, "com.example.music", control::Forward{}, f.now());
  EXPECT_EQ(f.reader->seeks, (std::vector<uint64_t>{70'000'000, 81'000'000}));
  // 2.5 s after the last jump the reported position counts again.
  f.clock->advance(2500ms);
  // From the reported position this is 62 - 15 = 47 s. Counting on from the last target would give
  // 81 + 2.5 - 15 = 68.5 s.
  handle_control(f.state, "com.example.music", control::Back{}, f.now());
  EXPECT_EQ(f.reader->seeks.back(), 47'000'000u);
  EXPECT_EQ(f.summaries(),
            (std::vector<std::string>{"+10 s → 1:10", "+10 s → 1:21", "\u221215 s → 0:47"}));
}

// A jump starts from where the player is now: the reported position moved
// on while it played.
TEST(Control, JumpsStartFromWhereThePlayerIsNow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds played;  // since the position was reported
    bool forward;
    uint64_t target_us;
  } cases[] = {
      {"next after 14.5 s of play", 14'500ms, true, 44'500'000},
      {"previous after 35.4 s of play", 35'400ms, false, 20'400'000},
      {"forward 20 minutes into a podcast", 1'200'000ms, true, 1'230'000'000},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps the target of an earlier jump out of the sum.
    Fixture f = with_current_app();
    f.settings->replace(jumps(15, 30));
    ReaderState& st = *f.reader->current;
    // An hour leaves room for the podcast case, whose target of 1230 s would be cut short by the
    // fixture's 200 s.
    st.duration_seconds = 3600;
    st.elapsed_seconds = 0;
    st.playback_rate = 1.0;
    // The report is stamped in wall-clock microseconds and is not renewed when the clock moves on,
    // so the position has to be worked out: 0 + 14.5 + 30 = 44.5 s forwards, and 35.4 - 15 = 20.4
    // s backwards.
    st.elapsed_at_us = f.clock->wall_ms() * 1000;
    f.clock->advance(c.played);
    const Control jump = c.forward ? Control{control::Forward{}} : Control{control::Back{}};
    EXPECT_EQ(handle_control(f.state, "com.example.music", jump, f.now()), std::nullopt) << c.name;
    ASSERT_EQ(f.reader->seeks.size(), 1u) << c.name;
    EXPECT_EQ(f.reader->seeks[0], c.target_us) << c.name;
  }
}

// A jump back stops at 0, since 3 - 10 would be negative. A jump forward stops one second before
// the end: 190 + 30 = 220 s is past the 200 s length, so it goes to 199 s. The summary keeps the
// full step beside the target really used.
TEST(Control, JumpsStopAtTheEnds) {
  Fixture f = with_current_app();
  f.settings->replace(jumps(10, 30));
  f.reader->current->elapsed_seconds = 3;
  handle_control(f.state, "com.example.music", control::Back{}, f.now());
  // Long enough for the last target to stop counting; otherwise the next jump would start from
  // about 5 s and not from the reported 190 s.
  f.clock->advance(5s);
  f.reader->current->elapsed_seconds = 190;
  handle_control(f.state, "com.example.music", control::Forward{}, f.now());
  EXPECT_EQ(f.reader->seeks, (std::vector<uint64_t>{0, 199'000'000}));
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"\u221210 s → 0:00", "+30 s → 3:19"}));
}

// Sums and unit conversions close to 2^64 must stop at a limit, because unsigned wrap-around would
// turn a jump forward into a seek near the start. The expected end fits a limit of 2^63 - 1
// microseconds: that is 9223372036854 whole milliseconds, and 1000 less is the number in the
// request.
TEST(Control, JumpsNearTheTopOfTheRangeSaturate) {
  Fixture f;
  f.settings->replace(jumps(10, 30));
  f.tabs->tabs = {tab("chrome", 1, false)};
  f.tabs->tabs[0].tab.duration_ms = UINT64_MAX;
  f.tabs->tabs[0].tab.position_ms = UINT64_MAX - 1;
  // The largest position the engine keeps, less a second: the end.
  const std::string end = "chrome!tab1 seek 9223372035854";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Forward{}, f.now()), std::nullopt);
  // A page's seekTo of 2^64 - 1 lands on the same end, then a jump while the
  // tab plays on.
  f.tabs->tabs[0].tab.playing = true;
  f.clock->advance(5s);
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::SeekTo{UINT64_MAX}, f.now()),
            std::nullopt);
  // One second is inside the time in which the last target counts, so this jump adds to the stored
  // target, and that sum must saturate too.
  f.clock->advance(1s);
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Forward{}, f.now()), std::nullopt);
  EXPECT_EQ(f.tabs->requests, (std::vector<std::string>{end, end, end}));
}

// An absolute seek keeps the same one-second margin as a jump: 500 s in a 180 s track becomes 179
// s, while 3723 s fits in 8000 s and is shown with hours. The clock does not move between the two
// calls, so the second also shows that an absolute target ignores the last one.
TEST(Control, SeekTo) {
  Fixture f = with_current_app();
  f.reader->current->duration_seconds = 180;
  handle_control(f.state, "com.example.music", control::SeekTo{500'000}, f.now());
  f.reader->current->duration_seconds = 8000;
  handle_control(f.state, "com.example.music", control::SeekTo{3'723'000}, f.now());
  EXPECT_EQ(f.reader->seeks, (std::vector<uint64_t>{179'000'000, 3'723'000'000}));
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"→ 2:59", "→ 1:02:03"}));

  // Through the adapter: seconds with three decimals.
  f.adapter->clients = {client("com.example.video", true)};
  f.adapter->clients[0].duration = 100;
  f.adapter->clients[0].elapsed_time = 1;
  handle_control(f.state, "com.example.video", control::SeekTo{83'500}, f.now());
  EXPECT_EQ(f.adapter->sends, (std::vector<std::string>{"com.example.video 0 seek=83.500"}));
  // A tab: whole milliseconds.
  f.tabs->tabs = {tab("chrome", 1, true)};
  f.tabs->tabs[0].tab.duration_ms = 60'000;
  // 70 s is past the tab's 60 s, so the margin gives 59000 ms.
  handle_control(f.state, "chrome!tab1", control::SeekTo{70'000}, f.now());
  EXPECT_EQ(f.tabs->requests, (std::vector<std::string>{"chrome!tab1 seek 59000"}));
}

// Without a duration a session can't seek, so an absolute seek and a jump are both turned down,
// with no event. A tab that refuses is different: its error is returned and reported, and
// last_seek stays empty, so that a later jump does not start from a position the tab never
// reached.
TEST(Control, SeekErrors) {
  Fixture f = with_current_app();
  f.reader->current->duration_seconds.reset();
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::SeekTo{1000}, f.now()),
            "com.example.music can't seek");
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::Forward{}, f.now()),
            "com.example.music can't seek");
  f.tabs->tabs = {tab("chrome", 1, true)};
  f.tabs->tabs[0].tab.duration_ms = 60'000;
  f.tabs->error = "the tab can't seek";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Back{}, f.now()), "the tab can't seek");
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"Seek failed: the tab can't seek"}));
  EXPECT_FALSE(f.state.last_seek);
}

// Rates are held between 0.5 and 3, so 5 becomes 3 and 0.333 becomes 0.5. The summary names the
// rate that was sent, not the one asked for.
TEST(Control, SetRateIsClampedAndOnlyForTabs) {
  Fixture f = with_current_app();
  f.tabs->tabs = {tab("chrome", 1, true)};
  struct Case {
    double rate;
    const char* request;
    const char* summary;
  } cases[] = {
      {5, "chrome!tab1 setRate 3", "Speed 3×"},
      {0.333, "chrome!tab1 setRate 0.5", "Speed 0.5×"},
      {1.25, "chrome!tab1 setRate 1.25", "Speed 1.25×"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so its records are emptied to leave just this case's request
    // and event.
    f.tabs->requests.clear();
    f.events->emitted.clear();
    EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::SetRate{c.rate}, f.now()),
              std::nullopt);
    EXPECT_EQ(f.tabs->requests, std::vector<std::string>{c.request});
    EXPECT_EQ(f.summaries(), std::vector<std::string>{c.summary});
  }
  // NaN has no nearest limit and is refused without an event. The one summary expected below comes
  // from the second call, to an app that is not a tab.
  f.events->emitted.clear();
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::SetRate{NAN}, f.now()),
            "not a playback speed");
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::SetRate{1.5}, f.now()),
            "com.example.music can't change speed");
  EXPECT_EQ(
      f.summaries(),
      (std::vector<std::string>{"Speed change failed: com.example.music can't change speed"}));
}

TEST(Control, FocusOnlyForTabsAndTooOldExtensions) {
  Fixture f = with_current_app();
  f.tabs->tabs = {tab("chrome", 1, true)};
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Focus{}, f.now()), std::nullopt);
  EXPECT_TRUE(f.events->emitted.empty());  // a successful focus is not reported
  EXPECT_EQ(handle_control(f.state, "com.example.music", control::Focus{}, f.now()),
            "com.example.music can't be brought to the front here");

  // This text and the ZodError one are taken to mean that the extension does not know the request,
  // so the answer says it is too old and names the operation. An error without such a mark, like
  // the unanswered request further down, is passed on unchanged.
  f.tabs->error = "payload: Invalid discriminator value";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Focus{}, f.now()),
            "the Lumbra extension is too old to bring tabs to the front");
  f.tabs->error = "ZodError: [...]";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::SetRate{2}, f.now()),
            "the Lumbra extension is too old to change speed");
  f.tabs->error = "the tab didn't answer";
  EXPECT_EQ(handle_control(f.state, "chrome!tab1", control::Focus{}, f.now()),
            "the tab didn't answer");
  EXPECT_EQ(f.summaries(),
            (std::vector<std::string>{
                "Couldn't bring it to the front: com.example.music can't be brought to the front "
                "here",
                "Couldn't bring it to the front: the Lumbra extension is too old to bring tabs to "
                "the front",
                "Speed change failed: the Lumbra extension is too old to change speed",
                "Couldn't bring it to the front: the tab didn't answer"}));
}

// Select is a toggle: on a session already pinned it removes the pin. Pinning also clears
// pinned_unseen_since, because a time left from before would make the new pin expire too early.
TEST(Control, SelectPinsAndUnpins) {
  Fixture f = with_current_app();
  f.state.pinned_unseen_since = f.now();
  handle_control(f.state, "com.example.music", control::Select{}, f.now());
  EXPECT_EQ(f.state.pinned, "com.example.music");
  EXPECT_FALSE(f.state.pinned_unseen_since);
  handle_control(f.state, "com.example.music", control::Select{}, f.now());
  EXPECT_FALSE(f.state.pinned);
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"The media keys act on this",
                                                     "The media keys follow what's playing"}));
}

// A tap jumps and a hold skips; a matching Track rule swaps the two, and an episode swaps them
// back even under that rule. The rule's text matches in spite of its outer spaces and mixed case.
TEST(SkipKey, GestureByRuleAndEpisode) {
  struct Case {
    const char* name;
    std::vector<AppRule> rules;
    bool episode;
    Gesture gesture;
    bool jumps;
  } cases[] = {
      {"no rule, tap", {}, false, Gesture::Tap, true},
      {"no rule, hold", {}, false, Gesture::Hold, false},
      {"track rule, tap",
       {AppRule{"  MuSiC ", RuleMode::Track, {}, {}}},
       false,
       Gesture::Tap,
       false},
      {"track rule, hold",
       {AppRule{"  MuSiC ", RuleMode::Track, {}, {}}},
       false,
       Gesture::Hold,
       true},
      {"episode, tap", {AppRule{"music", RuleMode::Track, {}, {}}}, true, Gesture::Tap, true},
      {"episode, hold", {AppRule{"music", RuleMode::Track, {}, {}}}, true, Gesture::Hold, false},
  };
  for (const auto& c : cases) {
    Fixture f = with_current_app();
    // 1200 s is long enough to count as an episode; the fixture's 200 s is not.
    if (c.episode) f.reader->current->duration_seconds = 1200;
    f.settings->replace(jumps(15, 30, c.rules));
    handle_skip_key(f.state, c.gesture, SkipDirection::Next, f.now());
    // A jump shows up in seeks and a skip in sent, so checking both also catches a gesture that
    // did the two at once.
    EXPECT_EQ(f.reader->seeks.size(), c.jumps ? 1u : 0u) << c.name;
    EXPECT_EQ(f.reader->sent.size(), c.jumps ? 0u : 1u) << c.name;
  }
}

// Under the Track rule a hold asks for a jump, but without a duration there is no target to work
// out, so the key skips instead of doing nothing. handle_control answers the same kind of session
// with an error.
TEST(SkipKey, JumpOnASessionThatCannotSeekSkips) {
  Fixture f = with_current_app();
  f.reader->current->duration_seconds.reset();
  f.settings->replace(jumps(15, 30, {AppRule{"music", RuleMode::Track, {}, {}}}));
  handle_skip_key(f.state, Gesture::Hold, SkipDirection::Prev, f.now());
  EXPECT_EQ(f.reader->sent, (std::vector<unsigned>{5}));
  EXPECT_EQ(f.summaries(), (std::vector<std::string>{"Previous track"}));
}

// The pin goes first; on the system's current app or a tab that plays, the
// adapter's clients cannot change the choice and are not read. Any other pin
// is checked against a fresh read: one on an app that has gone since the
// last read falls back to what plays.
TEST(SkipKey, APinOnALiveSessionIsFoundWithoutReadingEveryApp) {
  struct Case {
    const char* name;
    std::string pin;
    bool current_playing;
    int reads;
    std::string acted;
    bool pin_seen;
  } cases[] = {
      {"current app", "com.example.music", true, 0, "reader", true},
      {"tab", "chrome!tab1", true, 0, "chrome!tab1 seek 35000", true},
      {"current app paused", "com.example.music", false, 1, "reader", false},
      {"adapter client", "com.example.video", true, 1, "com.example.video 0 seek=30.000", true},
      {"gone since the last read", "com.example.gone", true, 1, "reader", false},
  };
  // A pinned current app that is paused is still the one acted on, but it costs a read and does
  // not count as seen.
  for (const auto& c : cases) {
    Fixture f = with_current_app();
    f.reader->current->playing = c.current_playing;
    f.settings->replace(jumps(15, 30));
    f.adapter->clients = {client("com.example.video", true), client("com.example.gone", true)};
    f.adapter->clients[0].duration = f.adapter->clients[1].duration = 200;
    f.adapter->clients[0].elapsed_time = f.adapter->clients[1].elapsed_time = 0;
    f.tabs->tabs = {tab("chrome", 1, true)};
    f.tabs->tabs[0].tab.duration_ms = 200'000;
    // The tab's position is stamped with the present time, so the 5 s that pass before the key
    // count as played: 5 + 30 gives the expected seek to 35000 ms.
    f.tabs->tabs[0].tab.updated_at = f.clock->wall_;
    (void)key_candidates(f.state, f.now());
    // The read just made still included com.example.gone, so the engine's last knowledge is now
    // out of date. Setting the count to zero leaves only the reads that the key itself causes.
    f.adapter->clients.pop_back();
    f.adapter->reads = 0;
    f.state.pinned = c.pin;
    // Setting a time here makes the outcome visible: it is cleared when the pinned session is
    // found playing, and stays for a paused or missing one.
    f.state.pinned_unseen_since = f.now();
    f.clock->advance(5s);
    handle_skip_key(f.state, Gesture::Tap, SkipDirection::Next, f.now());
    EXPECT_EQ(f.adapter->reads, c.reads) << c.name;
    // Gathering what all three fakes recorded in one list makes the comparison fail if the key
    // acted on two sessions or on none.
    std::vector<std::string> acted = f.adapter->sends;
    acted.insert(acted.end(), f.tabs->requests.begin(), f.tabs->requests.end());
    if (!f.reader->seeks.empty()) acted.push_back("reader");
    EXPECT_EQ(acted, (std::vector<std::string>{c.acted})) << c.name;
    EXPECT_EQ(!f.state.pinned_unseen_since, c.pin_seen) << c.name;
  }
}

// With no session to act on, a tap and a hold alike post the key again, 17 for next and 18 for
// previous. The event then carries null for the id and title, and the log puts a dash in place of
// the id.
TEST(SkipKey, NoSessionPassesTheKeyThrough) {
  Fixture f;
  tw::log::Capture log;
  handle_skip_key(f.state, Gesture::Tap, SkipDirection::Next, f.now());
  handle_skip_key(f.state, Gesture::Hold, SkipDirection::Prev, f.now());
  EXPECT_EQ(f.keys->posted, (std::vector<int>{17, 18}));
  EXPECT_EQ(
      f.events->emitted[0],
      R"(media-action {"appId":null,"title":null,"summary":"No media session, passed Next through"})");
  EXPECT_EQ(f.summaries()[1], "No media session, passed Prev through");
  EXPECT_TRUE(log.contains("-: No media session, passed Next through"));
}

}  // namespace
}  // namespace tunewell
