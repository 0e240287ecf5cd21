#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/engine_fakes.hpp"
#include "engine/sessions.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

using namespace testing;

// The current app playing, with holds of 400 ms; a tap jumps (reader seek),
// a hold skips (reader send).
Fixture key_fixture() {
  Fixture f;
  f.reader->current = reader_state("com.example.music", true);
  Settings s;
  s.hold_ms = 400;
  s.rules.clear();
  f.settings->replace(s);
  return f;
}

// One turn of the loop at the fixture's clock: a command (if any), then the
// timers.
void turn(Fixture& f, std::optional<EngineCommand> command = std::nullopt) {
  const uint32_t hold_ms = f.state.settings().hold_ms;
  if (command) handle_command(f.state, std::move(*command));
  run_timers(f.state, hold_ms);
}

EngineCommand key(Fixture& f, SkipDirection direction, bool released) {
  return EngineCommand::SkipKey{f.now(), direction, released};
}

// Advances the clock to the loop's next deadline when it is before `until`,
// else to `until`, and runs the timers there.
void wait_until(Fixture& f, std::chrono::milliseconds until, Instant start) {
  const Instant deadline = loop_deadline(f.state, f.state.settings().hold_ms);
  const Instant target = std::min(deadline, start + until);
  if (target > f.now())
    f.clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(target - f.now()));
  turn(f);
  if (f.now() < start + until) {
    f.clock->advance(
        std::chrono::duration_cast<std::chrono::milliseconds>(start + until - f.now()));
  }
}

TEST(SkipKeys, TapAndHold) {
  struct Case {
    const char* name;
    std::chrono::milliseconds up_at;
    std::size_t seeks, skips;
  } cases[] = {
      {"released at 300 ms: a tap", 300ms, 1, 0},
      {"released at 1000 ms: a hold at 400 ms", 1000ms, 0, 1},
  };
  for (const auto& c : cases) {
    Fixture f = key_fixture();
    turn(f);  // the first refresh
    const Instant start = f.now();
    turn(f, key(f, SkipDirection::Next, false));
    EXPECT_EQ(loop_deadline(f.state, 400), start + 400ms) << c.name;
    wait_until(f, c.up_at, start);
    turn(f, key(f, SkipDirection::Next, true));
    EXPECT_EQ(f.reader->seeks.size(), c.seeks) << c.name;
    EXPECT_EQ(f.reader->sent.size(), c.skips) << c.name;
    EXPECT_FALSE(f.state.skip_press) << c.name;
  }
}

// The loop busy (a player that does not answer) while the key went down and
// up: the gesture is what the key's own times say, not when the loop got to
// them.
TEST(SkipKeys, APressTheLoopReachesLateIsDecidedByItsOwnTimes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds up_after;  // the key-up's time after the press
    bool up_queued;                      // the key-up waits behind the press
    std::size_t seeks, skips;
  } cases[] = {
      {"down and up 100 ms apart, both reached 8 s late: a tap", 100ms, true, 1, 0},
      {"down and up 1 s apart, both reached 8 s late: one hold", 1000ms, true, 0, 1},
      {"only the down reached 8 s late, the key still held: a hold at once", 9000ms, false, 0, 1},
  };
  for (const auto& c : cases) {
    Fixture f = key_fixture();
    turn(f);  // the first refresh
    const Instant pressed = f.now();
    f.clock->advance(8s);  // the loop was busy meanwhile
    handle_command(f.state, EngineCommand::SkipKey{pressed, SkipDirection::Next, false});
    run_timers(f.state, 400, c.up_queued);
    if (!c.up_queued) f.clock->advance(1s);
    turn(f, EngineCommand::SkipKey{pressed + c.up_after, SkipDirection::Next, true});
    EXPECT_EQ(f.reader->seeks.size(), c.seeks) << c.name;
    EXPECT_EQ(f.reader->sent.size(), c.skips) << c.name;
    EXPECT_FALSE(f.state.skip_press) << c.name;
  }
}

TEST(SkipKeys, AutoRepeatIsAbsorbedAndALateDownStartsAnew) {
  Fixture f = key_fixture();
  Settings s = f.state.settings();
  s.hold_ms = 3000;
  f.settings->replace(s);
  turn(f, key(f, SkipDirection::Prev, false));
  const Instant pressed = f.now();
  for (int i = 0; i < 10; ++i) {
    f.clock->advance(100ms);
    turn(f, key(f, SkipDirection::Prev, false));
  }
  EXPECT_EQ(f.state.skip_press->pressed_at, pressed);
  EXPECT_EQ(f.state.skip_press->last_event_at, f.now());
  f.clock->advance(1600ms);
  turn(f, key(f, SkipDirection::Prev, false));
  EXPECT_EQ(f.state.skip_press->pressed_at, f.now());
  // An event stamped before the last one counts as no gap.
  turn(f, EngineCommand::SkipKey{f.now() - 5s, SkipDirection::Prev, false});
  EXPECT_EQ(f.state.skip_press->pressed_at, f.now());
}

TEST(SkipKeys, OtherDirectionReplacesThePress) {
  Fixture f = key_fixture();
  turn(f, key(f, SkipDirection::Prev, false));
  f.clock->advance(100ms);
  turn(f, key(f, SkipDirection::Next, false));
  f.clock->advance(100ms);
  turn(f, key(f, SkipDirection::Prev, true));
  EXPECT_TRUE(f.state.skip_press);
  EXPECT_TRUE(f.reader->seeks.empty());
  turn(f, key(f, SkipDirection::Next, true));
  EXPECT_EQ(f.reader->seeks.size(), 1u);
  EXPECT_GT(f.reader->seeks[0], 60'000'000u);  // forwards
  // An up with nothing pending changes nothing.
  turn(f, key(f, SkipDirection::Next, true));
  EXPECT_EQ(f.reader->seeks.size(), 1u);
}

TEST(SkipKeys, ANewHoldLengthAppliesToAPendingPress) {
  Fixture f = key_fixture();
  turn(f, key(f, SkipDirection::Next, false));
  const Instant pressed = f.now();
  Settings s = f.state.settings();
  s.hold_ms = 200;
  f.settings->replace(s);
  EXPECT_EQ(loop_deadline(f.state, f.state.settings().hold_ms), pressed + 200ms);
  f.clock->advance(250ms);
  turn(f);
  EXPECT_EQ(f.reader->sent.size(), 1u);
  EXPECT_TRUE(f.state.skip_press->hold_fired);
  EXPECT_EQ(loop_deadline(f.state, 200), f.state.next_refresh);
}

TEST(PlayPauseKey, TargetOrPassThrough) {
  Fixture f;
  tw::log::Capture log;
  turn(f, EngineCommand::PlayPauseKey{});
  EXPECT_EQ(f.keys->posted, (std::vector<int>{16}));
  EXPECT_TRUE(log.contains("-: No media session, passed play/pause through"));
  EXPECT_EQ(
      f.events->emitted.back(),
      R"(media-action {"appId":null,"title":null,"summary":"No media session, passed play/pause through"})");

  f.reader->current = reader_state("com.example.music", false);
  f.adapter->clients = {client("com.example.video", true)};
  turn(f, EngineCommand::PlayPauseKey{});
  EXPECT_EQ(f.adapter->sends, (std::vector<std::string>{"com.example.video 2"}));
  EXPECT_EQ(f.summaries().back(), "Paused");

  // Pinned and playing, the current app is toggled without a read of every
  // app.
  f.reader->current = reader_state("com.example.music", true);
  f.state.pinned = "com.example.music";
  f.adapter->reads = 0;
  turn(f, EngineCommand::PlayPauseKey{});
  EXPECT_EQ(f.reader->sent, (std::vector<unsigned>{2}));
  EXPECT_EQ(f.adapter->reads, 0);
  EXPECT_EQ(f.summaries().back(), "Paused");
}

TEST(PlayHistory, NewRunsAfterAGapOfFiveSeconds) {
  Fixture f;
  const Instant t0 = f.now();
  auto update = [&](bool playing) {
    Session s;
    s.app_id = "a";
    s.playing = playing;
    update_play_history(f.state, std::vector<Session>{s}, f.now());
    return f.state.last_played.at("a");
  };
  PlayRecord r = update(true);
  EXPECT_EQ(r.first_seen, t0);
  EXPECT_EQ(r.playing_since, t0);
  f.clock->advance(3s);
  update(false);
  f.clock->advance(1s);
  r = update(true);  // 4 s after the last playing update
  EXPECT_EQ(r.playing_since, t0);
  EXPECT_EQ(r.last_playing, f.now());
  f.clock->advance(1s);
  update(false);
  f.clock->advance(5s);
  r = update(true);  // 6 s: a new run
  EXPECT_EQ(r.playing_since, f.now());
  EXPECT_EQ(r.first_seen, t0);
  // Absent from a list: forgotten.
  update_play_history(f.state, std::vector<Session>{}, f.now());
  EXPECT_TRUE(f.state.last_played.empty());
}

TEST(Pin, ExpiresAfterTenMinutesUnseenPlaying) {
  Fixture f;
  f.adapter->clients = {client("a", false), client("b", true)};
  turn(f);
  f.state.pinned = "a";
  const Instant start = f.now();
  for (int i = 0; i < 19; ++i) {
    f.clock->advance(30s);
    turn(f);  // refreshes every 30 s
  }
  EXPECT_EQ(f.state.pinned, "a");
  EXPECT_EQ(f.state.pinned_unseen_since, start + 30s);
  f.clock->advance(30s);
  turn(f);
  f.clock->advance(30s);
  turn(f);
  EXPECT_FALSE(f.state.pinned);

  // Seen playing: the clock starts again.
  f.state.pinned = "b";
  f.state.pinned_unseen_since = start;
  f.clock->advance(30s);
  turn(f);
  EXPECT_FALSE(f.state.pinned_unseen_since);
  EXPECT_EQ(f.state.pinned, "b");
}

std::vector<std::string> now_playing_ids(Fixture& f) {
  std::vector<std::string> out;
  for (const auto& n : build_now_playing_reply(f.state, f.now())) out.push_back(n.app_id);
  return out;
}

TEST(Dismiss, PausedUntilItPlaysPlayingUntilPausedAndPlayingAgain) {
  using V = std::vector<std::string>;
  Fixture f;
  f.adapter->clients = {client("a", false), client("b", true)};
  f.state.pinned = "a";
  turn(f, EngineCommand::Dismiss{"a"});
  EXPECT_FALSE(f.state.pinned);
  EXPECT_EQ(now_playing_ids(f), V{"b"});
  f.adapter->clients[0].playing = true;
  EXPECT_EQ(now_playing_ids(f), (V{"a", "b"}));

  turn(f, EngineCommand::Dismiss{"b"});
  EXPECT_EQ(now_playing_ids(f), V{"a"});  // still playing: stays hidden
  f.adapter->clients[1].playing = false;
  EXPECT_EQ(now_playing_ids(f), V{"a"});
  f.adapter->clients[1].playing = true;
  EXPECT_EQ(now_playing_ids(f), (V{"a", "b"}));

  turn(f, EngineCommand::Dismiss{"a"});
  f.adapter->clients.erase(f.adapter->clients.begin());
  now_playing_ids(f);
  EXPECT_TRUE(f.state.dismissed.empty());  // gone: forgotten
}

TEST(Loop, StartRepliesAndEndsWhenTheSendersAreGone) {
  auto [started_tx, started_rx] = tw::channel<StartResult>();
  auto [commands_tx, commands_rx] = tw::channel<EngineCommand>();
  auto tabs = std::make_shared<FakeTabs>();
  tabs->tabs = {tab("chrome", 1, true)};
  EngineStart start{std::move(started_tx), std::move(commands_rx),
                    std::make_shared<LiveSettings>(Settings{}), EngineSources{},
                    [tabs](EngineSources& s) -> tw::Result<void> {
                      s.tabs = tabs;
                      return {};
                    }};
  auto engine = start_engine_thread(std::move(start));
  ASSERT_TRUE(engine);
  auto result = started_rx.recv();
  ASSERT_TRUE(result && result->ok());

  auto [reply_tx, reply_rx] = tw::oneshot<std::vector<NowPlaying>>();
  ASSERT_TRUE(commands_tx.send(EngineCommand::GetNowPlaying{std::move(reply_tx)}));
  auto reply = reply_rx.recv_until(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply.value->size(), 1u);
  EXPECT_TRUE((*reply.value)[0].key_target);

  // A reply whose receiver has gone is dropped; the loop goes on.
  {
    auto [gone_tx, gone_rx] = tw::oneshot<std::vector<Session>>();
    (void)gone_rx;
  }
  auto [art_tx, art_rx] = tw::oneshot<std::optional<std::string>>();
  commands_tx.send(EngineCommand::GetMediaArt{std::move(art_tx), "url:https://a/b.png"});
  auto art = art_rx.recv_until(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(art.ok());
  EXPECT_EQ(*art.value, "https://a/b.png");

  // Dropping the last sender ends the loop, and the thread lets go of its
  // sources.
  { auto dropped = std::move(commands_tx); }
  for (int i = 0; i < 300 && tabs.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tabs.use_count(), 1);
}

// Waits until the engine has handled everything sent before; its effects on
// the fakes are then visible here.
void barrier(CommandSender& commands) {
  auto [tx, rx] = tw::oneshot<std::vector<Session>>();
  ASSERT_TRUE(commands.send(EngineCommand::GetSessions{std::move(tx)}));
  ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + 3s).ok());
}

// The engine on its own thread, started, over `sources`, with holds of
// 200 ms; stopped when it goes.
struct RunningEngine {
  explicit RunningEngine(EngineSources sources) {
    auto [started_tx, started_rx] = tw::channel<StartResult>();
    auto [tx, rx] = tw::channel<EngineCommand>();
    commands = tx;
    Settings settings;
    settings.hold_ms = 200;
    auto started = start_engine_thread(EngineStart{std::move(started_tx), std::move(rx),
                                                   std::make_shared<LiveSettings>(settings),
                                                   std::move(sources), nullptr});
    if (started) thread = std::move(*started);
    running = started && started_rx.recv().value_or(tw::Error{"no start"});
  }
  ~RunningEngine() { stop_engine(thread, commands); }

  CommandSender commands;
  tw::Thread thread;
  bool running = false;
};

TEST(Loop, AHeldKeyActsWithoutFurtherEvents) {
  auto reader = std::make_shared<FakeReader>();
  reader->current = reader_state("com.example.music", true);
  EngineSources sources;
  sources.reader = reader;
  RunningEngine engine(std::move(sources));
  ASSERT_TRUE(engine.running);
  CommandSender& commands_tx = engine.commands;

  commands_tx.send(
      EngineCommand::SkipKey{std::chrono::steady_clock::now(), SkipDirection::Next, false});
  // No further key event: the hold fires from the loop's own deadline.
  bool held = false;
  for (int i = 0; i < 300 && !held; ++i) {
    std::this_thread::sleep_for(10ms);
    barrier(commands_tx);
    held = reader->sends > 0;
  }
  EXPECT_TRUE(held);
  commands_tx.send(
      EngineCommand::SkipKey{std::chrono::steady_clock::now(), SkipDirection::Next, true});
  barrier(commands_tx);
  EXPECT_EQ(reader->sent, (std::vector<unsigned>{4}));  // a skip, and nothing at the key-up
  EXPECT_TRUE(reader->seeks.empty());
}

// A source that does not answer until it is let go: a player that froze.
class StuckAdapter : public FakeAdapter {
 public:
  std::vector<Client> read_all_clients() override {
    std::unique_lock lock(mutex_);
    ++stuck_reads_;
    entered_.notify_all();
    let_go_.wait(lock, [&] { return free_; });
    return FakeAdapter::read_all_clients();
  }
  void wait_until_stuck() {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return stuck_reads_ > 0; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    free_ = true;
    let_go_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, let_go_;
  int stuck_reads_ = 0;
  bool free_ = false;
};

TEST(Loop, ATapWhileTheLoopWaitsOnAStuckPlayerStaysATap) {
  auto reader = std::make_shared<FakeReader>();
  reader->current = reader_state("com.example.music", true);
  auto adapter = std::make_shared<StuckAdapter>();
  EngineSources sources;
  sources.reader = reader;
  sources.adapter = adapter;
  RunningEngine engine(std::move(sources));
  ASSERT_TRUE(engine.running);
  CommandSender& commands_tx = engine.commands;

  // The panel's poll reads every app and waits on the stuck one; a tap of
  // next comes and goes meanwhile.
  auto [list_tx, list_rx] = tw::oneshot<std::vector<NowPlaying>>();
  commands_tx.send(EngineCommand::GetNowPlaying{std::move(list_tx)});
  adapter->wait_until_stuck();
  const Instant down = std::chrono::steady_clock::now();
  commands_tx.send(EngineCommand::SkipKey{down, SkipDirection::Next, false});
  commands_tx.send(EngineCommand::SkipKey{down + 50ms, SkipDirection::Next, true});
  std::this_thread::sleep_for(600ms);  // well past the hold length
  adapter->let_go();
  barrier(commands_tx);
  EXPECT_EQ(reader->seeks.size(), 1u) << "a jump";
  EXPECT_TRUE(reader->sent.empty()) << "no track skip";
}

// At the app's end the loop stops while senders still exist (the key tap
// keeps one for good), and its sources are gone once stop_engine returns.
TEST(Loop, StopEndsTheLoopAndLetsGoOfTheSources) {
  auto [started_tx, started_rx] = tw::channel<StartResult>();
  auto [commands_tx, commands_rx] = tw::channel<EngineCommand>();
  auto reader = std::make_shared<FakeReader>();
  EngineSources sources;
  sources.reader = reader;
  auto engine = start_engine_thread(EngineStart{std::move(started_tx), std::move(commands_rx),
                                                std::make_shared<LiveSettings>(Settings{}),
                                                std::move(sources), nullptr});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(started_rx.recv());
  CommandSender kept = commands_tx;
  // Sent before the stop: handled first.
  commands_tx.send(EngineCommand::Dismiss{"com.example.music"});
  stop_engine(*engine, commands_tx);
  EXPECT_FALSE(engine->joinable());
  EXPECT_EQ(reader.use_count(), 1);
  EXPECT_FALSE(kept.send(EngineCommand::PlayPauseKey{}));
  stop_engine(*engine, commands_tx);  // again: nothing to do
}

TEST(Loop, AFailedStartEndsTheThread) {
  auto [started_tx, started_rx] = tw::channel<StartResult>();
  auto [commands_tx, commands_rx] = tw::channel<EngineCommand>();
  EngineStart start{std::move(started_tx), std::move(commands_rx), nullptr, EngineSources{},
                    [](EngineSources&) -> tw::Result<void> {
                      return tw::Error{"/usr/bin/perl is missing; the Kestrine adapter needs it"};
                    }};
  auto engine = start_engine_thread(std::move(start));
  ASSERT_TRUE(engine);
  auto result = started_rx.recv();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "/usr/bin/perl is missing; the Kestrine adapter needs it");
  // The receiver is gone with the thread: every send fails from now on.
  for (int i = 0; i < 100 && commands_tx.send(EngineCommand::PlayPauseKey{}); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(commands_tx.send(EngineCommand::PlayPauseKey{}));
}

}  // namespace
}  // namespace tunewell
