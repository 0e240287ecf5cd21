// The engine with its real now-playing sources (the unpacked adapter and
// the stream reader) against mpv players: every player is listed, and each
// control reaches the player it was meant for, as playerctl sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/engine.hpp"
#include "platform/macos_clients/adapter_sources.hpp"
#include "players.hpp"

namespace tunewell {
namespace {

using tw::testing::Players;

std::vector<NowPlaying> now_playing(EngineState& state) {
  auto [tx, rx] = tw::oneshot<std::vector<NowPlaying>>();
  handle_command(state, EngineCommand{EngineCommand::GetNowPlaying{std::move(tx)}});
  auto list = rx.recv();
  return list ? *list : std::vector<NowPlaying>{};
}

std::optional<std::string> control(EngineState& state, const std::string& app_id, Control c) {
  auto [tx, rx] = tw::oneshot<std::optional<std::string>>();
  handle_command(state, EngineCommand{EngineCommand::Control{std::move(tx), app_id, c}});
  auto answer = rx.recv();
  return answer ? *answer : std::optional<std::string>("no answer");
}

// The session showing "Song i"; waits for the lists to settle after a change.
std::optional<NowPlaying> session_of(EngineState& state, int index) {
  for (int i = 0; i < 50; ++i) {
    for (const auto& s : now_playing(state)) {
      if (s.title == "Song " + std::to_string(index)) return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 50; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(EngineWithPlayers, ListsEveryPlayerAndControlsTheRightOne) {
  Players players(3);
  EngineSources sources;
  auto opened = open_now_playing_sources(sources);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sources.adapter);
  ASSERT_TRUE(sources.reader);
  ASSERT_TRUE(eventually([&] { return sources.reader->state().has_value(); }));
  EngineState state = make_engine_state(sources, std::make_shared<LiveSettings>(Settings{}));

  // Three sessions: the system's current app and the two other players.
  ASSERT_TRUE(eventually([&] { return now_playing(state).size() == 3; }));
  for (int i = 1; i <= 3; ++i) {
    auto s = session_of(state, i);
    ASSERT_TRUE(s) << "Song " << i;
    EXPECT_TRUE(s->playing);
    EXPECT_EQ(s->duration_ms, 120000u);
    EXPECT_TRUE(s->position_ms.has_value());
    EXPECT_TRUE(s->can_seek);
    EXPECT_FALSE(s->app_name.empty());
  }

  auto status = [&](int i) { return players.playerctl({"-p", players.name_of(i), "status"}); };
  auto position = [&](int i) {
    return std::stod(players.playerctl({"-p", players.name_of(i), "position"}));
  };

  // Play/pause of each player in turn reaches that player only.
  for (int i = 1; i <= 3; ++i) {
    auto s = session_of(state, i);
    ASSERT_TRUE(s);
    EXPECT_EQ(control(state, s->app_id, control::PlayPause{}), std::nullopt) << s->app_id;
    EXPECT_TRUE(eventually([&] { return status(i) == "Paused"; })) << "Song " << i;
    for (int other = 1; other <= 3; ++other) {
      if (other != i) {
        EXPECT_EQ(status(other), "Playing") << "Song " << other;
      }
    }
    s = session_of(state, i);
    ASSERT_TRUE(s);
    EXPECT_EQ(control(state, s->app_id, control::PlayPause{}), std::nullopt);
    EXPECT_TRUE(eventually([&] { return status(i) == "Playing"; }));
  }

  // A seek and a jump.
  auto s2 = session_of(state, 2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(control(state, s2->app_id, control::SeekTo{60000}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return position(2) > 58 && position(2) < 70; })) << position(2);
  EXPECT_LT(position(1), 40);
  auto s3 = session_of(state, 3);
  ASSERT_TRUE(s3);
  const double before = position(3);
  EXPECT_EQ(control(state, s3->app_id, control::Forward{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return position(3) > before + 20; }))
      << before << " " << position(3);

  // Next moves that player to its second track.
  auto s1 = session_of(state, 1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(control(state, s1->app_id, control::Next{}), std::nullopt);
  auto url = [&](int i) {
    return players.playerctl({"-p", players.name_of(i), "metadata", "xesam:url"});
  };
  EXPECT_TRUE(eventually([&] { return url(1).find("tone2.wav") != std::string::npos; }))
      << s1->app_id << " " << url(1);
  EXPECT_EQ(url(2).find("tone2.wav"), std::string::npos);
  EXPECT_EQ(url(3).find("tone2.wav"), std::string::npos);
}

}  // namespace
}  // namespace tunewell
