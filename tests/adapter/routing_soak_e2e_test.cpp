// The routing soak: the engine with its real sources, driven as the app
// drives it (commands on its channel, each answered within 3 s), against
// three mpv players and a title-less player of our own that sorts first on
// the bus (so it is the system's current app whenever it plays), on the
// test's private session bus.
//
// Each mpv plays a playlist of two long tracks, each looped, the playlist
// too, so that next and previous always move and nothing ends by itself.
// A few hundred commands in random order with a fixed seed: play/pause,
// next, previous, jumps, seeks, speed, select, dismiss; now and then a
// player quits and another starts. After each command an independent
// observer (playerctl, every player at once) checks that only the target
// changed, that it changed as asked (a jump or seek lands within 1.5 s of
// where it should), that a reported success did something and a reported
// failure nothing, and that the session list as the page receives it shows
// each player's own title and position.
//
// TW_SOAK_COMMANDS (default 100) and TW_SOAK_SEED (default 11) set the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/session_json.hpp"
#include "platform/macos_clients/adapter_sources.hpp"
#include "players.hpp"
#include "support/process.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTrackSeconds = 600;
constexpr double kLanding = 1.5;  // how far a jump or seek may land from its target
constexpr const char* kBlank = "Blank";

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// One player as the observer sees it.
struct Seen {
  std::string status;  // Playing, Paused, Stopped
  double position = 0;
  std::string track;
  std::string title;
  Clock::time_point at;
  bool playing() const { return status == "Playing"; }
  // Where it should be `later`, had nothing happened to it.
  double position_at(Clock::time_point later) const {
    return position + (playing() ? std::chrono::duration<double>(later - at).count() : 0.0);
  }
};

// Every player at once, by its bus name without the prefix (the engine's app
// id: "mpv", "mpv.instance4242", "Blank").
std::map<std::string, Seen> observe() {
  auto r = tw::run_process(
      {"playerctl", "-a", "metadata", "--format",
       "{{playerInstance}}|{{status}}|{{position}}|{{mpris:trackid}}|{{xesam:title}}"});
  std::map<std::string, Seen> seen;
  if (!r) return seen;
  const Clock::time_point at = Clock::now();
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
    if (parts.size() < 4) continue;
    Seen s;
    s.status = parts[1];
    s.position = parts[2].empty() ? 0 : std::stod(parts[2]) / 1e6;
    s.track = parts[3];
    s.title = parts.size() > 4 ? parts[4] : "";
    s.at = at;
    seen[parts[0]] = s;
  }
  return seen;
}

class Soak {
 public:
  Soak() {
    for (const char* name : {"one", "two"}) {
      const std::string file = dir_.path() + "/" + name + ".wav";
      // A minute for a second's work: the machine may be busy.
      tw::ProcessOptions options;
      options.deadline = std::chrono::seconds(60);
      auto made = tw::run_process({"sox", "-n", "-r", "8000", "-c", "1", file, "synth",
                                   std::to_string(static_cast<int>(kTrackSeconds)), "sine", "440"},
                                  options);
      if (!made || !made->status.success()) throw std::runtime_error("sox failed");
      tracks_.push_back(file);
    }
  }
  ~Soak() {
    players_.clear();
    blank_.reset();
  }

  // A new mpv player "Song N"; waits until the observer sees it.
  void start_mpv() {
    const int number = ++songs_;
    tw::ProcessOptions quiet;
    quiet.discard_output = true;
    auto player = tw::Child::start(
        {"mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null", "--no-video",
         "--loop-file=inf", "--loop-playlist=inf",
         "--force-media-title=Song " + std::to_string(number), tracks_[0], tracks_[1]},
        quiet);
    if (!player) throw std::runtime_error("mpv did not start: " + player.error());
    const int pid = (*player)->pid();
    players_[pid] = std::move(*player);
    const std::string title = "Song " + std::to_string(number);
    for (int i = 0; i < 150; ++i) {
      for (const auto& [name, seen] : observe()) {
        // Its track loaded and playing, not just its name on the bus.
        if (seen.title == title && seen.track.find("noplaylist") == std::string::npos &&
            seen.position > 0.5) {
          names_[pid] = name;
          return;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error(title + " did not appear on the bus");
  }

  void start_blank() {
    blank_ = std::make_unique<tw::testing::ScriptPlayer>(std::vector<std::string>{
        "--name", kBlank, "--length-us", std::to_string(static_cast<long>(kTrackSeconds * 1e6))});
  }

  // Ends a random mpv player (one stays) and starts another.
  std::string replace_a_player(std::mt19937& random) {
    if (players_.size() <= 1) return {};
    auto it = players_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, players_.size() - 1)(random));
    const std::string gone = names_[it->first];
    names_.erase(it->first);
    players_.erase(it);  // stopped and reaped
    start_mpv();
    return gone;
  }

 private:
  tw::testing::RuntimeDir dir_;
  std::vector<std::string> tracks_;
  int songs_ = 0;
  std::map<int, std::unique_ptr<tw::Child>> players_;
  std::map<int, std::string> names_;
  std::unique_ptr<tw::testing::ScriptPlayer> blank_;
};

// The engine thread with its real sources, as the app starts it.
class Engine {
 public:
  Engine() {
    auto [tx, rx] = tw::channel<EngineCommand>();
    auto [started_tx, started_rx] = tw::channel<StartResult>();
    EngineStart start{std::move(started_tx), std::move(rx),
                      std::make_shared<LiveSettings>(Settings{}), EngineSources{},
                      open_now_playing_sources};
    auto thread = start_engine_thread(std::move(start));
    if (!thread) throw std::runtime_error(thread.error());
    thread_ = std::move(*thread);
    auto started = started_rx.recv();
    if (!started || !*started) throw std::runtime_error("the engine did not start");
    commands_ = std::move(tx);
  }
  ~Engine() { stop_engine(thread_, commands_); }

  std::vector<NowPlaying> now_playing() {
    auto [tx, rx] = tw::oneshot<std::vector<NowPlaying>>();
    commands_.send(EngineCommand::GetNowPlaying{std::move(tx)});
    auto reply = rx.recv_until(Clock::now() + 3s);
    return reply.ok() ? *reply.value : std::vector<NowPlaying>{};
  }

  // Nothing on success, else the error text; "no answer" past the 3 s
  // every command of the app waits.
  std::optional<std::string> control(const std::string& app_id, Control control) {
    auto [tx, rx] = tw::oneshot<std::optional<std::string>>();
    commands_.send(EngineCommand::Control{std::move(tx), app_id, control});
    auto reply = rx.recv_until(Clock::now() + 3s);
    return reply.ok() ? *reply.value : std::optional<std::string>("no answer");
  }

  void dismiss(const std::string& app_id) { commands_.send(EngineCommand::Dismiss{app_id}); }

 private:
  CommandSender commands_;
  tw::Thread thread_;
};

struct Figures {
  int commands = 0;
  int successes = 0;
  int failures = 0;
  int misroutes = 0;
  int false_successes = 0;
  int false_failures = 0;
  int list_mismatches = 0;
  int replaced = 0;
  double worst_landing = 0;
  double slowest_answer = 0;
  std::map<std::string, int> kinds;
  std::vector<std::string> problems;
};

enum class Kind { PlayPause, Next, Previous, Forward, Back, SeekTo, SetRate, Select, Dismiss };
const char* kind_name(Kind k) {
  static const char* names[] = {"playPause", "next",    "previous", "forward", "back",
                                "seekTo",    "setRate", "select",   "dismiss"};
  return names[static_cast<int>(k)];
}

// Did this player change beyond what time does to it?
bool changed(const Seen& before, const Seen& after) {
  if (before.status != after.status || before.track != after.track) return true;
  return std::abs(after.position - before.position_at(after.at)) > 1.0;
}

TEST(RoutingSoak, EveryCommandReachesItsPlayerOnlyAndEverySuccessIsReal) {
  const long total = env_number("TW_SOAK_COMMANDS", 100);
  const long seed = env_number("TW_SOAK_SEED", 11);
  std::mt19937 random(static_cast<uint32_t>(seed));
  Soak soak;
  soak.start_blank();
  for (int i = 0; i < 3; ++i) soak.start_mpv();
  Engine engine;

  // Every player listed once the reader and the adapter have seen them.
  for (int i = 0; i < 100 && engine.now_playing().size() < 4; ++i)
    std::this_thread::sleep_for(100ms);

  Figures f;
  std::discrete_distribution<int> pick_kind({18, 9, 6, 12, 10, 12, 4, 4, 3});
  for (long step = 0; step < total; ++step) {
    // A player quits and another starts: every 25 steps, and now and then.
    if (step % 25 == 24 || std::uniform_int_distribution<int>(0, 99)(random) < 3) {
      const std::string gone = soak.replace_a_player(random);
      if (!gone.empty()) ++f.replaced;
    }
    // Keep every player far from the end of its track, where it would loop
    // back on its own; this is the harness's doing, between two checks.
    bool moved = false;
    for (const auto& [name, seen] : observe()) {
      if (seen.position > kTrackSeconds - 120) {
        (void)tw::run_process({"playerctl", "-p", name, "position", "30"});
        moved = true;
      }
    }
    // The player settles before it is observed, and the engine's last seek
    // no longer counts as the base of the next jump (2.5 s).
    if (moved) std::this_thread::sleep_for(2600ms);
    const std::vector<NowPlaying> listed = engine.now_playing();
    if (listed.empty()) {
      // Every session dismissed while paused: one plays again, from outside.
      const auto seen = observe();
      if (seen.empty()) {
        f.problems.push_back("step " + std::to_string(step) + ": no player on the bus");
        continue;
      }
      auto any = seen.begin();
      std::advance(any, std::uniform_int_distribution<size_t>(0, seen.size() - 1)(random));
      (void)tw::run_process({"playerctl", "-p", any->first, "play"});
      std::this_thread::sleep_for(1s);
      continue;
    }
    const NowPlaying& target =
        listed[std::uniform_int_distribution<size_t>(0, listed.size() - 1)(random)];
    Kind kind = static_cast<Kind>(pick_kind(random));
    std::map<std::string, Seen> before = observe();
    auto it = before.find(target.app_id);
    if (it == before.end()) continue;  // listed, but already gone: the next step lists afresh
    const Seen& was = it->second;
    // Far from the end, so that a jump never wraps the loop.
    if ((kind == Kind::Forward || kind == Kind::SeekTo) && was.position > kTrackSeconds - 60) {
      kind = Kind::Back;
    }
    // Nor to the very start, where mpv reports a position a little below 0.
    if (kind == Kind::Back && was.position < 16) kind = Kind::Forward;
    const double seek_target =
        std::uniform_int_distribution<int>(10, static_cast<int>(kTrackSeconds) - 90)(random);

    Control control = control::PlayPause{};
    switch (kind) {
      case Kind::PlayPause:
        control = control::PlayPause{};
        break;
      case Kind::Next:
        control = control::Next{};
        break;
      case Kind::Previous:
        control = control::Previous{};
        break;
      case Kind::Forward:
        control = control::Forward{};
        break;
      case Kind::Back:
        control = control::Back{};
        break;
      case Kind::SeekTo:
        control = control::SeekTo{static_cast<uint64_t>(seek_target * 1000)};
        break;
      case Kind::SetRate:
        control = control::SetRate{1.5};
        break;
      case Kind::Select:
        control = control::Select{};
        break;
      case Kind::Dismiss:
        break;
    }
    ++f.commands;
    ++f.kinds[kind_name(kind)];
    const Clock::time_point sent = Clock::now();
    std::optional<std::string> error;
    if (kind == Kind::Dismiss) {
      engine.dismiss(target.app_id);
    } else {
      error = engine.control(target.app_id, control);
    }
    f.slowest_answer =
        std::max(f.slowest_answer, std::chrono::duration<double>(Clock::now() - sent).count());
    error ? ++f.failures : ++f.successes;

    // What the target should show, if the command did what it says.
    const double at_send = was.position_at(sent);
    double aim = -1;  // a position to land near, for jumps and seeks
    if (kind == Kind::Forward) aim = std::min(at_send + 30, kTrackSeconds - 1);
    if (kind == Kind::Back) aim = std::max(at_send - 15, 0.0);
    if (kind == Kind::SeekTo) aim = seek_target;
    auto target_did_it = [&](const Seen& now) {
      switch (kind) {
        case Kind::PlayPause:
          return now.playing() != was.playing();
        case Kind::Next:
        case Kind::Previous:
          return now.track != was.track;
        case Kind::Forward:
        case Kind::Back:
        case Kind::SeekTo: {
          // Where it landed, less what it has played since the command.
          const double played =
              now.playing() ? std::chrono::duration<double>(now.at - sent).count() : 0.0;
          return std::abs(now.position - aim - played) <= kLanding + (now.playing() ? 0.3 : 0.0);
        }
        default:
          return false;
      }
    };
    const bool expects_change =
        kind != Kind::SetRate && kind != Kind::Select && kind != Kind::Dismiss;
    std::map<std::string, Seen> after;
    bool did = false;
    const Clock::time_point until = Clock::now() + (expects_change && !error ? 4s : 1s);
    do {
      after = observe();
      auto t = after.find(target.app_id);
      did = t != after.end() && expects_change && target_did_it(t->second);
      if (did) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    // One more look a moment later: what else changed (a command that went
    // elsewhere shows there).
    std::this_thread::sleep_for(200ms);
    after = observe();

    const std::string what = "step " + std::to_string(step) + " " + kind_name(kind) + " " +
                             target.app_id + (error ? " (error: " + *error + ")" : " (success)");
    if (aim >= 0 && did) {
      const Seen& now = after.at(target.app_id);
      const double played =
          now.playing() ? std::chrono::duration<double>(now.at - sent).count() : 0;
      f.worst_landing = std::max(f.worst_landing, std::abs(now.position - aim - played));
    }
    if (!error && expects_change && !did) {
      ++f.false_successes;
      std::string detail;
      if (auto now = after.find(target.app_id); now != after.end()) {
        detail = " (was " + was.status + " at " + std::to_string(was.position) + " " + was.track +
                 ", aimed at " + std::to_string(aim) + ", now " + now->second.status + " at " +
                 std::to_string(now->second.position) + " " + now->second.track + " " +
                 std::to_string(std::chrono::duration<double>(now->second.at - sent).count()) +
                 " s after)";
      }
      f.problems.push_back(what + ": reported success, did nothing" + detail);
    }
    if (error && did && expects_change) {
      ++f.false_failures;
      f.problems.push_back(what + ": reported failure, but it did it");
    }
    for (const auto& [name, then] : before) {
      if (name == target.app_id) continue;
      auto now = after.find(name);
      if (now == after.end()) continue;  // replaced meanwhile
      if (changed(then, now->second)) {
        ++f.misroutes;
        f.problems.push_back(what + ": " + name + " changed too (" + then.status + " " +
                             std::to_string(then.position) + " " + then.track + " -> " +
                             now->second.status + " " + std::to_string(now->second.position) + " " +
                             now->second.track + ")");
      }
    }
    if (!expects_change) {
      auto now = after.find(target.app_id);
      if (now != after.end() && changed(was, now->second)) {
        ++f.misroutes;
        f.problems.push_back(what + ": the target changed");
      }
    }

    // The list as the page receives it: each player's own title and where
    // it is now. The page polls, so a list one poll behind a change that has
    // just happened is fine; a wrong list that stays for 3 s is not.
    std::vector<std::string> wrong;
    const auto list_deadline = std::chrono::steady_clock::now() + 3s;
    do {
      if (!wrong.empty()) std::this_thread::sleep_for(200ms);
      wrong.clear();
      const std::vector<NowPlaying> list = engine.now_playing();
      const std::map<std::string, Seen> seen = observe();
      for (const NowPlaying& n : list) {
        auto s = seen.find(n.app_id);
        if (s == seen.end()) continue;
        const bool title_ok = n.title == s->second.title;
        const bool position_ok =
            n.position_ms && std::abs(*n.position_ms / 1000.0 - s->second.position) <= kLanding;
        if (!title_ok || !position_ok) {
          wrong.push_back(
              "step " + std::to_string(step) + " list: " + n.app_id + " \"" + n.title + "\" at " +
              (n.position_ms ? std::to_string(*n.position_ms / 1000.0) : "none") + " vs \"" +
              s->second.title + "\" at " + std::to_string(s->second.position));
        }
      }
    } while (!wrong.empty() && std::chrono::steady_clock::now() < list_deadline);
    f.list_mismatches += static_cast<int>(wrong.size());
    f.problems.insert(f.problems.end(), wrong.begin(), wrong.end());
  }

  std::printf(
      "routing soak, seed %ld: %d commands (%d successes, %d failures), %d players replaced\n"
      "  misroutes %d, false successes %d, false failures %d, list mismatches %d\n"
      "  worst landing %.2f s, slowest answer %.2f s\n",
      seed, f.commands, f.successes, f.failures, f.replaced, f.misroutes, f.false_successes,
      f.false_failures, f.list_mismatches, f.worst_landing, f.slowest_answer);
  for (const auto& [kind, count] : f.kinds) std::printf("  %s: %d\n", kind.c_str(), count);
  for (const std::string& p : f.problems) std::printf("  %s\n", p.c_str());
  EXPECT_EQ(f.misroutes, 0);
  EXPECT_EQ(f.false_successes, 0);
  EXPECT_EQ(f.list_mismatches, 0);
  EXPECT_GE(f.successes, f.commands / 2) << "most commands should succeed";
}

}  // namespace
}  // namespace tunewell
