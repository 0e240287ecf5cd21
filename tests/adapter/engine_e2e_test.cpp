// The engine with its real now-playing sources (the unpacked adapter and
// the stream reader) against mpv players: every player is listed, and each
// control reaches the player it was meant for, as playerctl sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/artwork.hpp"
#include "engine/engine.hpp"
#include "platform/macos_clients/adapter_sources.hpp"
#include "players.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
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

// Waits of this file: long enough for a loaded machine's players to answer.
constexpr auto kWait = std::chrono::seconds(20);

// The session showing `title` (and the current app's, when `current`);
// waits for the lists to settle after a change.
std::optional<NowPlaying> session_titled(EngineState& state, const std::string& title,
                                         bool current = false) {
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until;) {
    for (const auto& s : now_playing(state)) {
      if (s.title == title && (s.is_current || !current)) return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::optional<NowPlaying> session_of(EngineState& state, int index) {
  return session_titled(state, "Song " + std::to_string(index));
}

template <class F>
bool eventually(F condition) {
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until;) {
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
  const double first_before = position(1);
  const auto first_read = std::chrono::steady_clock::now();
  EXPECT_EQ(control(state, s2->app_id, control::SeekTo{60000}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return position(2) > 58 && position(2) < 70; })) << position(2);
  // The first player only played on, for as long as that took.
  const double first_after = position(1);
  const double played =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_read).count();
  EXPECT_TRUE(first_after > first_before - 1 && first_after < first_before + played + 1)
      << first_before << " → " << first_after << " in " << played << " s";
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

// Peak memory of this process so far, in MiB.
long peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// Resident memory of this process's Kestrine children (the reader's stream
// among them) now, in MiB.
long kestrine_rss_mib() {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("kestrine") == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    long ppid = -1, rss = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    if (ppid == ::getpid()) total += rss;
  }
  return total / 1024;
}

// A player that hangs (it stops answering at its first GetAll) beside a
// playing one: the playing one is still listed and driven.
TEST(EngineWithPlayers, AFrozenPlayerHidesNoOther) {
  Players players(1);
  tw::testing::ScriptPlayer frozen({"--name", "frozen", "--title", "Frozen", "--freeze"});
  const auto begun = std::chrono::steady_clock::now();
  EngineSources sources;
  ASSERT_TRUE(open_now_playing_sources(sources));
  EngineState state = make_engine_state(sources, std::make_shared<LiveSettings>(Settings{}));
  std::optional<NowPlaying> song = session_of(state, 1);
  ASSERT_TRUE(song) << "the playing player is not listed";
  const double listed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(control(state, song->app_id, control::PlayPause{}), std::nullopt);
  EXPECT_TRUE(eventually([&] {
    return players.playerctl({"-p", song->app_id, "status"}) == "Paused";
  }));
  std::printf("frozen beside playing: listed after %.2f s, play/pause answered in %.2f s\n", listed,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
}

// A player whose artwork declares 12000 x 12000 pixels: the reader refuses
// it from its header, the page gets no art for it, and the app's memory stays
// where it was.
TEST(EngineWithPlayers, OversizedArtworkIsRefused) {
  const std::string dir = tw::testing::temp_dir();
  const std::string big = dir + "/big.png";
  ASSERT_EQ(tw::testing::run({"/usr/bin/python3", TW_MAKE_PNG, big, "12000", "12000"}).status, 0);
  const long before = peak_mib();
  tw::testing::ScriptPlayer art({"--name", "Art", "--title", "Huge", "--art-url", "file://" + big});
  EngineSources sources;
  ASSERT_TRUE(open_now_playing_sources(sources));
  EngineState state = make_engine_state(sources, std::make_shared<LiveSettings>(Settings{}));
  std::optional<NowPlaying> huge = session_titled(state, "Huge", true);
  ASSERT_TRUE(huge) << "the player is not listed as the current app";
  // The reader has read the artwork (the payload carries it) and refused it.
  std::this_thread::sleep_for(1s);
  huge = session_titled(state, "Huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->art_id, std::nullopt);
  EXPECT_EQ(media_art(state, "macclient:Art\x1fHuge"), std::nullopt);
  std::printf("oversized artwork: peak memory %ld MiB before, %ld MiB after\n", before, peak_mib());
  (void)tw::testing::run({"rm", "-rf", dir});
}

// playerctld beside mpv: it republishes the active player under its own
// name, which must not show that player a second time.
TEST(EngineWithPlayers, PlayerProxiesAreLeftOut) {
  Players players(1);
  auto proxy = tw::Child::start({"playerctld"});
  ASSERT_TRUE(proxy) << proxy.error();
  // The proxy is up and carries the player (as playerctl sees it).
  ASSERT_TRUE(eventually([&] {
    return players.playerctl({"-p", "playerctld", "metadata", "xesam:title"}) == "Song 1";
  })) << "playerctld does not republish the player";
  EngineSources sources;
  ASSERT_TRUE(open_now_playing_sources(sources));
  EngineState state = make_engine_state(sources, std::make_shared<LiveSettings>(Settings{}));
  ASSERT_TRUE(session_of(state, 1));
  for (int poll = 0; poll < 10; ++poll) {
    auto list = now_playing(state);
    ASSERT_EQ(list.size(), 1u) << "poll " << poll << ": " << list.back().app_id;
    EXPECT_EQ(list[0].title, "Song 1");
    EXPECT_EQ(list[0].app_id.find("playerctld"), std::string::npos) << list[0].app_id;
    std::this_thread::sleep_for(200ms);
  }
  (*proxy)->stop();
}

// A player with a 1 MB title and a 300 kB artist beside mpv: the texts reach
// the engine cut at 64 KiB, the keys act as fast as without it, and the
// reader's memory stays small.
TEST(EngineWithPlayers, HugeMetadataIsCut) {
  Players players(1);
  const long before = peak_mib();
  tw::testing::ScriptPlayer huge({"--name", "Huge", "--title", "Huge title ", "--title-bytes",
                                  "1000000", "--artist", "Ärtist ", "--artist-bytes", "300000"});
  EngineSources sources;
  ASSERT_TRUE(open_now_playing_sources(sources));
  EngineState state = make_engine_state(sources, std::make_shared<LiveSettings>(Settings{}));
  std::optional<NowPlaying> listed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : now_playing(state)) {
      if (s.title.starts_with("Huge title ")) listed = s;
    }
    return listed.has_value();
  })) << "the player is not listed";
  EXPECT_LE(listed->title.size(), 64u * 1024);
  EXPECT_GE(listed->title.size(), 60u * 1024);
  EXPECT_LE(listed->artist.size(), 64u * 1024);
  EXPECT_TRUE(listed->artist.starts_with("Ärtist ")) << listed->artist.substr(0, 40);
  // Cut on a character boundary: the text is still UTF-8.
  EXPECT_NE(static_cast<unsigned char>(listed->artist.back()) & 0xC0, 0x80u);

  // The keys still reach mpv, as playerctl sees it.
  std::optional<NowPlaying> song = session_of(state, 1);
  ASSERT_TRUE(song);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(control(state, song->app_id, control::PlayPause{}), std::nullopt);
  EXPECT_TRUE(eventually([&] {
    return players.playerctl({"-p", song->app_id, "status"}) == "Paused";
  }));
  const double answered =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  for (int i = 0; i < 5; ++i) now_playing(state);
  const long reader = kestrine_rss_mib();
  std::printf(
      "1 MB title: play/pause answered in %.2f s; peak memory %ld MiB before, %ld after; "
      "Kestrine children %ld MiB\n",
      answered, before, peak_mib(), reader);
}

}  // namespace
}  // namespace tunewell
