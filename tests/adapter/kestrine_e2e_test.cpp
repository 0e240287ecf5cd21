// The driver script and the library, run as the app runs them, against mpv
// players on the test's private session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "players.hpp"
#include "support/base64.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tw::testing::Child;
using tw::testing::Players;
using tw::testing::Proc;

// The build passes this folder in as a macro. It must stay above the two paths below, which are
// built from it while globals are initialized in order of definition.
const std::string kBin = TW_BIN_DIR;
const std::string kScript = kBin + "/kestrine.pl";
const std::string kFramework = kBin + "/Kestrine.framework";

// Runs the script with a MediaRemote build from the test frameworks.
Proc kestrine_with(const std::string& mediaremote, std::vector<std::string> args) {
  // The variable is set through env for this one child, so the test process and later runs keep
  // their own environment. The script takes the framework path first, then the function name and
  // its options.
  std::vector<std::string> argv{"env", "KESTRINE_MEDIAREMOTE_FRAMEWORK=" + mediaremote,
                                "/usr/bin/perl", kScript, kFramework};
  argv.insert(argv.end(), args.begin(), args.end());
  return tw::testing::run(argv);
}

// Runs against the default MediaRemote build. The exit status is left to the caller, so tests that
// expect a failure can use it too; parse() is the one that insists on 0.
Proc kestrine(std::vector<std::string> args) {
  return kestrine_with(kBin + "/MediaRemote.framework", std::move(args));
}

// The status check does not stop the test: after a failed run the output still goes to the parser,
// which throws when it is empty or not JSON, and that ends the test as failed.
json parse(const Proc& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out);
}

// Only the end is stripped, so a stray blank at the start or inside the text still makes a
// comparison fail.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The position is in seconds. When playerctl fails its answer is empty and std::stod throws, so a
// lost player fails the test instead of reading as position 0.
double position_of(const Players& players, int index) {
  return std::stod(players.playerctl({"-p", players.name_of(index), "position"}));
}

// The parameter is the number of mpv players to start.
class AllApps : public ::testing::TestWithParam<int> {};

TEST_P(AllApps, ListsEveryPlayerWithTheEngineKeys) {
  const int count = GetParam();
  Players players(count);
  json list = parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}));
  ASSERT_TRUE(list.is_array());
  // The loop and the sets below rely on this count, so a wrong one stops the test here with the
  // whole list printed.
  ASSERT_EQ(list.size(), static_cast<size_t>(count)) << list.dump();
  std::set<std::string> titles;
  std::set<int> pids;
  std::set<std::string> bundles;
  for (const auto& client : list) {
    for (const char* key : {"bundleIdentifier", "processIdentifier", "playing", "title", "duration",
                            "elapsedTime", "elapsedTimeNow", "timestamp", "playbackRate"}) {
      EXPECT_TRUE(client.contains(key)) << key << " in " << client.dump();
    }
    EXPECT_FALSE(client.contains("artworkData"));
    EXPECT_TRUE(client["playing"].get<bool>());
    // The tracks are tones of 120 seconds made by Players, which is where this number comes from.
    EXPECT_NEAR(client["duration"].get<double>(), 120.0, 0.01);
    // Every player is running, so the position worked out for now cannot lie before the one last
    // reported.
    EXPECT_GE(client["elapsedTimeNow"].get<double>(), client["elapsedTime"].get<double>());
    titles.insert(client["title"].get<std::string>());
    pids.insert(client["processIdentifier"].get<int>());
    // The first mpv owns the plain name; later ones keep their instance.
    std::string bundle = client["bundleIdentifier"];
    bundles.insert(bundle);
    // The instance name ends in the process id: a client with pid 4321 has to be called
    // "mpv.instance4321". This ties the identifier to the process it was read from.
    if (bundle != "mpv") {
      EXPECT_EQ(bundle, "mpv.instance" + std::to_string(client["processIdentifier"].get<int>()));
    }
    EXPECT_FALSE(client.contains("parentApplicationBundleIdentifier"));
  }
  std::set<int> expected_pids(players.pids().begin(), players.pids().end());
  EXPECT_EQ(pids, expected_pids);
  // Sets drop duplicates, so a size equal to the count proves the values distinct. With three
  // players, two clients sharing a title would leave only 2 here.
  EXPECT_EQ(titles.size(), static_cast<size_t>(count));
  EXPECT_EQ(bundles.size(), static_cast<size_t>(count));
  EXPECT_EQ(bundles.count("mpv"), 1u);
  // One app's read lists that one.
  json one = parse(kestrine({"get", "--bundle-id=mpv", "--now"}));
  // Must stop the test on failure, because the next line reads the first element.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["bundleIdentifier"], "mpv");
}

// One player covers the plain name alone; two and three add the instance names next to it.
INSTANTIATE_TEST_SUITE_P(Players, AllApps, ::testing::Values(1, 2, 3));

// No Players object is made here, so the bus has to be empty. That holds only because the
// destructor of Players waits for its players to leave. The all-apps read gives an empty list, the
// single read gives null.
TEST(Kestrine, WithoutPlayersPrintsEmptyResults) {
  EXPECT_EQ(trimmed(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}).out), "[]");
  EXPECT_EQ(trimmed(kestrine({"get"}).out), "null");
}

TEST(Kestrine, CurrentAppIsTheFirstPlayingOneAndFollowsAPause) {
  Players players(2);
  json first = parse(kestrine({"get", "--now"}));
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_TRUE(first["playing"].get<bool>());
  // Pause whichever is current: the other one, still playing, takes over.
  std::string paused_title = first["title"];
  // Titles are "Song 1" and "Song 2", numbered as the players were started, so the title leads
  // back to the index that name_of() takes.
  int paused = paused_title == "Song 1" ? 1 : 2;
  players.playerctl({"-p", players.name_of(paused), "pause"});
  json next = parse(kestrine({"get"}));
  // With two players, a title other than the paused one can only be that of the player still
  // running.
  EXPECT_NE(next["title"], paused_title);
  EXPECT_TRUE(next["playing"].get<bool>());
}

TEST(Kestrine, SendtoOverrideReachesTheChosenPlayerOnly) {
  Players players(3);
  // The middle one of three is chosen, so a command sent to the first or the last player by
  // mistake shows up in the status checks.
  std::string target = players.name_of(2);
  Proc r = kestrine({"sendto", "1", "--bundle-id=" + target, "--via=override"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  // The whole object is compared, so an extra key, a missing one or a command printed as text
  // fails as well.
  EXPECT_EQ(out, json::parse(R"({"via":"override","bundleIdentifier":")" + target +
                             R"(","command":1,"accepted":true})"));
  EXPECT_EQ(players.playerctl({"-p", players.name_of(1), "status"}), "Playing");
  EXPECT_EQ(players.playerctl({"-p", target, "status"}), "Paused");
  EXPECT_EQ(players.playerctl({"-p", players.name_of(3), "status"}), "Playing");
  // No override is left behind: the current app is a playing one again.
  EXPECT_TRUE(parse(kestrine({"get"}))["playing"].get<bool>());
}

TEST(Kestrine, SendtoOverrideSeeksTheChosenPlayer) {
  Players players(2);
  std::string target = players.name_of(1);
  // With --seek the printed command is the word "seek", not the id 0 given before it.
  Proc r = kestrine({"sendto", "0", "--bundle-id=" + target, "--via=override", "--seek=42.500"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["command"], "seek");
  EXPECT_EQ(out["accepted"], true);
  // The player runs on between the seek and this read, hence the two seconds of room. The other
  // one started from 0 moments ago and would pass 20 only if the seek had reached it too.
  EXPECT_NEAR(position_of(players, 1), 42.5, 2.0);
  EXPECT_LT(position_of(players, 2), 20.0);
  // No override left: the current app is the first in bus-name order again.
  std::string first = players.name_of(1) < players.name_of(2) ? "Song 1" : "Song 2";
  EXPECT_EQ(parse(kestrine({"get"}))["title"], first);
}

TEST(Kestrine, SendtoOverrideRefusedCommandPrintsThenFails) {
  Players players(1);
  // A refused command still prints its JSON result and then exits with 1. That is why the output
  // is parsed directly here: parse() would report the status as a failure.
  Proc r = kestrine({"sendto", "8", "--bundle-id=mpv", "--via=override"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out)["accepted"], false);
  EXPECT_EQ(trimmed(r.err), "Failed to send command 8");
}

// An override names an app; when it has no player, nothing is touched and
// nothing is accepted.
TEST(Kestrine, SendtoOverrideToAnAppWithoutAPlayerTouchesNothing) {
  Players players(1);
  // Each command would leave a trace if it reached the running player: command 1 would turn its
  // status to "Paused", and the seek to 90 would put its position past the limit of 60 checked at
  // the end.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"1"}, std::vector<std::string>{"0", "--seek=90.000"}}) {
    // The id has to come right after the function name, so the varying part goes in before the
    // options.
    std::vector<std::string> args{"sendto"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--bundle-id=ghost.app", "--via=override"});
    Proc r = kestrine(args);
    EXPECT_EQ(r.status, 1) << extra[0];
    EXPECT_EQ(json::parse(r.out)["accepted"], false) << r.out;
    EXPECT_EQ(trimmed(r.err), "No now playing client for ghost.app");
  }
  EXPECT_EQ(players.playerctl({"-p", players.name_of(1), "status"}), "Playing");
  EXPECT_LT(position_of(players, 1), 60.0);
}

// The stream's states, rebuilt from its lines, while overrides come and go:
// every state is one player's (no bundle of one with the title of another),
// and setting and clearing the override is reported.
TEST(Kestrine, StreamStatesBelongToOnePlayerWhileOverridesComeAndGo) {
  Players players(2);
  std::map<std::string, std::pair<int, std::string>> truth;  // bundle -> pid, title
  // Read before the first override, so the pairs of bundle, pid and title come from an undisturbed
  // state.
  for (const auto& c : parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}))) {
    truth[c["bundleIdentifier"]] = {c["processIdentifier"].get<int>(), c["title"]};
  }
  // Two different apps are needed, or the overrides below would never move the stream from one to
  // the other.
  ASSERT_EQ(truth.size(), 2u);
  Child stream({"/usr/bin/perl", kScript, kFramework, "stream", "--no-artwork"});
  std::vector<json> states;
  json state = json::object();
  // Applies one line of the stream to the running state and stores a copy. A message with diff
  // false starts from nothing; one with diff true is merged, and a null value removes its key.
  // From {title: "Song 1", playing: true}, the diff {title: "Song 2", playing: null} leaves
  // {title: "Song 2"}.
  auto take = [&](const std::string& line) {
    json message = json::parse(line);
    if (!message["diff"].get<bool>()) state = json::object();
    for (const auto& [key, value] : message["payload"].items()) {
      if (value.is_null()) {
        state.erase(key);
      } else {
        state[key] = value;
      }
    }
    states.push_back(state);
  };
  // The first state has to be in before any override is set. If no line comes in five seconds, the
  // empty text makes the parser throw and the test fails.
  take(stream.read_line(5000));
  // Kept as a copy, since state goes on changing; the last state is compared with it.
  const std::string first = state["bundleIdentifier"];
  // Both players play already: the commands change nothing but the
  // override itself.
  for (int round = 0; round < 3; ++round) {
    // The map hands out both apps in each round, so at least one override in every round names an
    // app other than the first one.
    for (const auto& [bundle, who] : truth) {
      ASSERT_EQ(kestrine({"sendto", "0", "--bundle-id=" + bundle, "--via=override"}).status, 0);
      // read_line() returns an empty string on a timeout, so this takes lines until the stream has
      // been quiet for 300 ms and then goes on to the next override.
      for (std::string line; !(line = stream.read_line(300)).empty();) take(line);
    }
  }
  // A longer wait after the last command, so that the clearing of its override is part of the
  // state compared at the end.
  for (std::string line; !(line = stream.read_line(1000)).empty();) take(line);
  // The first line alone makes one state; anything above that came from the overrides.
  EXPECT_GT(states.size(), 1u) << "the override changes were not reported";
  for (const json& s : states) {
    ASSERT_TRUE(s.contains("bundleIdentifier")) << s.dump();
    // at() throws for a bundle that was not in the first read, so an unknown app fails the test
    // too.
    const auto& [pid, title] = truth.at(s["bundleIdentifier"]);
    EXPECT_EQ(s["processIdentifier"], pid) << s.dump();
    EXPECT_EQ(s["title"], title) << s.dump();
  }
  EXPECT_EQ(state["bundleIdentifier"], first) << "the cleared override was not reported";
}

// A frozen player (it stops answering at its first GetAll) is left out of
// the all-apps read; the others are listed and can be driven.
TEST(Kestrine, AFrozenPlayerIsLeftOutAndTheOthersServed) {
  Players players(1);
  // The constructor returns only once the player has reported itself ready, so the read below
  // cannot run ahead of it.
  tw::testing::ScriptPlayer frozen({"--name", "frozen", "--title", "Frozen", "--freeze"});
  // The result is kept whole because the note about the player left out goes to standard error,
  // while the status is still 0 and the list is still printed.
  Proc all = kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"});
  json list = parse(all);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Song 1");
  EXPECT_NE(all.err.find("Left out frozen"), std::string::npos) << all.err;
  // The playing one is the current app, and commands reach it.
  json current = parse(kestrine({"get"}));
  // Without a current app the script prints null; the comparison then fails on a null value and
  // shows the output.
  EXPECT_EQ(current.is_object() ? current["title"] : json(), "Song 1") << current.dump();
  const std::string mpv = list[0]["bundleIdentifier"];
  Proc paused = kestrine({"sendto", "1", "--bundle-id=" + mpv, "--via=override"});
  EXPECT_EQ(paused.status, 0) << paused.err;
  // playerctl by name: asking every player for titles would wait on the
  // frozen one.
  EXPECT_EQ(players.playerctl({"-p", mpv, "status"}), "Paused");
}

// A player that lets a read time out (one that takes its name and answers
// nothing) costs that wait once: the runs after it, each a process of its
// own, neither list it nor send it anything, and the other player is
// served. A new player under the same name is asked as usual.
TEST(Kestrine, APlayerThatDidNotAnswerIsNotAskedAgain) {
  Players players(1);
  tw::testing::ScriptPlayer silent({"--name", "silent", "--silent"});
  json first = parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}));
  ASSERT_EQ(first.size(), 1u) << first.dump();
  // The player prints a line for each call it gets. rfind() with position 0 can match only at the
  // start of the text, which makes this a prefix test.
  EXPECT_EQ(silent.read_line(1000).rfind("call Get ", 0), 0u) << "the first read asks it";
  // Takes away what is left of the first read's calls. A line found after the rounds below can
  // then only stem from a later run.
  while (!silent.read_line(200).empty()) {
  }
  const std::string mpv = first[0]["bundleIdentifier"];
  // The first round pauses the player and the second starts it again, so each status differs from
  // the one before and proves that the command arrived. The second round also reads the current
  // app while it is paused, and it must still be found.
  for (int round = 0; round < 2; ++round) {
    json all = parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}));
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["title"], "Song 1");
    json current = parse(kestrine({"get"}));
    EXPECT_EQ(current.is_object() ? current["title"] : json(), "Song 1") << current.dump();
    Proc paused =
        kestrine({"sendto", round == 0 ? "1" : "0", "--bundle-id=" + mpv, "--via=override"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(players.playerctl({"-p", mpv, "status"}), round == 0 ? "Paused" : "Playing");
  }
  // Covers all the runs of both rounds: six reads and commands, and not one line from the silent
  // player.
  EXPECT_EQ(silent.read_line(500), "") << "a later run asked it again";

  // The old player has to give up the name before the new one can take it.
  silent.quit();
  tw::testing::ScriptPlayer back({"--name", "silent", "--title", "Back"});
  json again = parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"}));
  // The mpv player and the new one, although the name is the one that was left out until now.
  EXPECT_EQ(again.size(), 2u) << again.dump();
}

// A stopped mpv is left out once it did not answer, and listed again once it
// runs: the reader (a process that watches, as the app runs it) keeps a
// question on the way to it.
TEST(Kestrine, AStoppedPlayerIsListedAgainOnceItAnswers) {
  Players players(2);
  // Process ids are stored in starting order, so this is the second player, "Song 2".
  const int stopped = players.pids()[1];
  // Wakes the player on every way out, including a failed ASSERT, which returns early. It is
  // declared after players and so destroyed before it: a stopped process does not act on SIGTERM
  // until it is continued. A second SIGCONT to a running process does no harm.
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{stopped};
  Child stream({"/usr/bin/perl", kScript, kFramework, "stream", "--no-artwork"});
  // The first line shows that the watching process is up before the player is stopped.
  ASSERT_FALSE(stream.read_line(5000).empty());
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  auto listed = [&] {
    return parse(kestrine({"get", "--bundle-id=*", "--now", "--no-artwork"})).size();
  };
  // Asked twice, so that the player is seen to stay left out in a later run as well.
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(listed(), 1u);
  ASSERT_EQ(::kill(stopped, SIGCONT), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t count = 0;
  // The player does not have to be back in the very first read, so the list is read again until it
  // has two entries or ten seconds are over. The last count is kept for the check.
  while ((count = listed()) != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count, 2u) << "the player that answers again is not listed";
}

// Artwork comes from "data:" addresses as from files, and a player whose
// artwork is over the cap is still listed, without it. (The cap itself, for
// each kind of address, is pinned where it is read.)
TEST(Kestrine, ArtworkOverItsCapIsLeftOut) {
  constexpr size_t kCap = 16 * 1024 * 1024;
  const std::string dir = tw::testing::temp_dir();
  const std::string png_magic = "\x89PNG\r\n\x1a\n";
  // The eight signature bytes, filled up with zeros: png(64) is the signature and 56 zeros. No
  // picture is needed, only bytes known as PNG by their start. Sizes below 8 would cut the
  // signature.
  auto png = [&](size_t size) {
    std::string bytes = png_magic;
    bytes.resize(size, '\0');
    return bytes;
  };
  auto base64 = [](const std::string& bytes) {
    return tw::base64_encode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  // Gives back the plain path, so it serves both the picture and the file that holds the address.
  // The stream is a temporary and is closed at the end of its statement, so the file is complete
  // when the path is used.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  // The same eight bytes in escaped form: five escapes and the letters PNG. With "%00%00" behind
  // them they decode to ten bytes, which is png(10).
  const std::string escaped_magic = "%89PNG%0D%0A%1A%0A";
  struct Case {
    std::string name;
    std::string url;
    std::string kept;  // the image bytes the read carries; empty when left out
  };
  const std::vector<Case> cases = {
      {"small, Base64", "data:image/png;base64," + base64(png(64)), png(64)},
      {"small, escaped", "data:image/png," + escaped_magic + "%00%00", png(10)},
      {"file over the cap", "file://" + write("big.png", png(kCap + 1)), ""},
  };
  for (const Case& c : cases) {
    // The address file is written anew for each case before its player starts, and the player is
    // gone at the end of the round, so "Art" names one player at a time.
    tw::testing::ScriptPlayer art(
        {"--name", "Art", "--title", "Cover", "--art-url-file", write("url", c.url)});
    json list = parse(kestrine({"get", "--bundle-id=Art"}));
    // The dump is cut to 300 characters because it may hold megabytes of Base64.
    ASSERT_EQ(list.size(), 1u) << c.name << ": " << list.dump().substr(0, 300);
    EXPECT_EQ(list[0]["title"], "Cover") << c.name;
    if (c.kept.empty()) {
      EXPECT_FALSE(list[0].contains("artworkData")) << c.name;
    } else {
      // value() falls back to an empty string, so a missing field shows up as a plain mismatch
      // with the case's name.
      EXPECT_EQ(list[0].value("artworkMimeType", ""), "image/png") << c.name;
      EXPECT_EQ(list[0].value("artworkData", ""), base64(c.kept)) << c.name;
    }
  }
  (void)tw::testing::run({"rm", "-rf", dir});
}

TEST(Kestrine, SendtoAppAndPlayerRoutes) {
  Players players(2);
  std::string target = players.name_of(2);
  // The app route reports whether the command was accepted, whether an answer came and the error
  // number, 0 here.
  json app = parse(kestrine({"sendto", "1", "--bundle-id=" + target, "--via=app"}));
  EXPECT_EQ(app["accepted"], true);
  EXPECT_EQ(app["answered"], true);
  EXPECT_EQ(app["error"], 0);
  EXPECT_EQ(players.playerctl({"-p", target, "status"}), "Paused");
  json player = parse(kestrine({"sendto", "0", "--bundle-id=" + target, "--via=player"}));
  // This route prints null for accepted even though the command takes effect, so the player's own
  // status below is the proof.
  EXPECT_TRUE(player["accepted"].is_null());
  EXPECT_EQ(player["answered"], true);
  EXPECT_EQ(players.playerctl({"-p", target, "status"}), "Playing");
  Proc none = kestrine({"sendto", "0", "--bundle-id=nobody", "--via=player"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(trimmed(none.err), "No now playing client for nobody");
}

TEST(Kestrine, StreamReportsAPause) {
  Players players(1);
  Child stream({"/usr/bin/perl", kScript, kFramework, "stream", "--no-artwork"});
  json first = json::parse(stream.read_line(5000));
  EXPECT_EQ(first["type"], "data");
  EXPECT_EQ(first["diff"], false);
  EXPECT_EQ(first["payload"]["playing"], true);
  players.playerctl({"-p", players.name_of(1), "pause"});
  // Later lines carry only what changed; wait for the one with the pause.
  for (int i = 0; i < 10; ++i) {
    // A timeout gives an empty line, which fails the test at once instead of going through the
    // remaining tries.
    std::string line = stream.read_line(5000);
    ASSERT_FALSE(line.empty()) << "no line for the pause";
    json next = json::parse(line);
    // Lines without this key report other changes and are passed over, up to ten of them. The
    // title did not change, so it must not be in the line that reports the pause.
    if (next["payload"].contains("playing")) {
      EXPECT_EQ(next["diff"], true);
      EXPECT_EQ(next["payload"]["playing"], false);
      EXPECT_FALSE(next["payload"].contains("title"));
      return;
    }
  }
  FAIL() << "the pause was not reported";
}

// The stream ends when its bus goes away, instead of running on alone.
TEST(Kestrine, StreamEndsWhenItsBusGoesAway) {
  // A bus of its own, so stopping it leaves the other tests' bus alone. With --nofork the daemon
  // stays the direct child that stop() ends, and --print-address=1 writes its address to standard
  // output, where the next read finds it.
  auto daemon = tw::Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(daemon) << daemon.error();
  std::string address;
  ASSERT_EQ((*daemon)->read_line(address, std::chrono::steady_clock::now() + 10s),
            tw::Child::Read::Line);
  // Only this child gets the address of the extra bus.
  auto stream = tw::Child::start({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "/usr/bin/perl",
                                  kScript, kFramework, "stream", "--no-artwork"});
  ASSERT_TRUE(stream) << stream.error();
  std::string line;
  ASSERT_EQ((*stream)->read_line(line, std::chrono::steady_clock::now() + 10s),
            tw::Child::Read::Line);  // no player: an empty payload
  (*daemon)->stop();
  // End means that the output was closed; a stream still running without its bus would give
  // another result after ten seconds.
  EXPECT_EQ((*stream)->read_line(line, std::chrono::steady_clock::now() + 10s),
            tw::Child::Read::End);
  auto status = (*stream)->wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status) << "the stream outlived its bus";
  EXPECT_EQ(status->code, 1);
}

TEST(Kestrine, TestFunctionStartsTheTestClient) {
  // The client's path is given between the framework and the function name.
  Proc ok = tw::testing::run(
      {"/usr/bin/perl", kScript, kFramework, kBin + "/kestrine-test-client", "test"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The variable is removed for this run, since a value from outside could supply the path that is
  // meant to be missing.
  Proc missing = tw::testing::run(
      {"env", "-u", "KESTRINE_TEST_CLIENT_PATH", "/usr/bin/perl", kScript, kFramework, "test"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(trimmed(missing.err), "Test client path is missing");
}

TEST(Kestrine, BuildsWithoutFunctionsTakeTheirFallbacks) {
  Players players(1);
  const std::string no_override = TW_TEST_FRAMEWORKS "/no-override/MediaRemote.framework";
  const std::string no_player = TW_TEST_FRAMEWORKS "/no-player/MediaRemote.framework";
  // Clearing succeeds even in the build without the override function, while setting an override
  // in that same build fails below with a message.
  Proc clear = kestrine_with(no_override, {"sendto", "0", "--bundle-id=-", "--via=clear"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(trimmed(clear.out), R"({"via":"clear"})");
  Proc over = kestrine_with(no_override, {"sendto", "2", "--bundle-id=mpv", "--via=override"});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(trimmed(over.err), "The Now Playing override is not available on this system");
  Proc get = kestrine_with(no_player, {"get", "--bundle-id=*", "--now"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(trimmed(get.err), "Reading a specific application is not supported on this system");
  Proc player = kestrine_with(no_player, {"sendto", "2", "--bundle-id=mpv", "--via=player"});
  EXPECT_EQ(player.status, 1);
  EXPECT_EQ(trimmed(player.err), "MRMediaRemoteSendCommandToPlayer is not available");
  // The system's own now-playing app still reads.
  EXPECT_EQ(parse(kestrine_with(no_player, {"get"}))["title"], "Song 1");
}

// One run of the script and what is expected of it.
struct ScriptCase {
  std::vector<std::string> args;  // after the script path
  int status;
  std::string err;  // whole standard error, trimmed
};

TEST(Kestrine, ScriptAndParameterErrors) {
  const std::string fw = kFramework;
  // The number cases hit different limits: twenty nines exceed a 64-bit long (about 9.2e18), while
  // 3000000000 fits a long but not a 32-bit int, whose highest value is 2147483647. The two
  // messages differ accordingly.
  const std::vector<ScriptCase> cases = {
      {{"/tmp/Nothing"}, 0, ""},
      {{"/tmp/Nothing", "get"}, 1, "Provided path is not a framework: /tmp/Nothing"},
      {{"/tmp/Nothing.framework", "get"},
       1,
       "Framework not found at /tmp/Nothing.framework/Nothing"},
      {{fw, ""}, 1, "Missing function name"},
      {{fw, "play"}, 1, "Invalid function name: 'play'"},
      {{fw, "send"}, 1, "Missing ID for 'send' command"},
      {{fw, "seek"}, 1, "Missing position for 'seek' command"},
      {{fw, "shuffle"}, 1, "Missing mode for 'shuffle' command"},
      {{fw, "speed"}, 1, "Missing speed for 'speed' command"},
      {{fw, "sendto"}, 1, "Missing ID for 'sendto' command"},
      {{fw, "send", "2", "--now"}, 1, "Too many arguments"},
      {{fw, "get", "extra"}, 1, "Too many arguments"},
      {{fw, "get", "--nope"}, 1, "Unrecognized option 'nope'"},
      {{fw, "get", "-x"}, 1, "Unrecognized option 'x'"},
      {{fw, "get", "--now=1"}, 1, "Unexpected value for option 'now'"},
      {{fw, "get", "--bundle-id"}, 1, "Missing value for option 'bundle-id'"},
      {{fw, "get", "--bundle-id="}, 1, "Missing value for option 'bundle-id'"},
      {{fw, "sendto", "2", "--now"}, 1, "Unrecognized option 'now'"},
      {{fw, "sendto", "2"}, 1, "Missing option --bundle-id"},
      {{fw, "sendto", "2", "--bundle-id=x", "--via=mail"}, 1, "Unknown --via value: mail"},
      {{fw, "send", "14"}, 1, "Invalid command: 14"},
      {{fw, "send", "abc"},
       1,
       "Parameter 'command' for function 'send' at position 0 is not an integer: 'abc'"},
      {{fw, "send", "99999999999999999999"},
       1,
       "Parameter 'command' for function 'send' at position 0 is too large to fit into a long "
       "integer: 99999999999999999999"},
      {{fw, "send", "3000000000"},
       1,
       "Parameter 'command' for function 'send' at position 0 is too large to fit into an "
       "integer: 3000000000"},
      {{fw, "shuffle", "-3000000000"},
       1,
       "Parameter 'mode' for function 'shuffle' at position 0 is too small to fit into an "
       "integer: -3000000000"},
      {{fw, "seek", "-5"}, 1, "Negative values are not allowed: -5"},
      {{fw, "speed", "-2"}, 1, "Negative values are not allowed: -2"},
      {{fw, "shuffle", "4"}, 1, "Invalid shuffle mode: 4"},
      {{fw, "repeat", "0"}, 1, "Invalid repeat mode: 0"},
      {{fw, "stream", "--debounce=9300000000000"},
       1,
       "Invalid value for option 'debounce': '9300000000000'"},
      {{fw, "stream", "--debounce=-1"}, 1, "Invalid value for option 'debounce': '-1'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/perl", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc r = tw::testing::run(argv);
    // Holds the arguments only to name the case in a failure message.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    // Standard error is compared for failing cases only.
    if (c.status != 0) {
      EXPECT_EQ(trimmed(r.err), c.err) << joined;
    }
  }
  // Without arguments the usage text goes to standard output and counts as success.
  Proc usage = tw::testing::run({"/usr/bin/perl", kScript});
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("Usage: kestrine.pl"), std::string::npos);
}

}  // namespace
