/*
 * Starts and stops the processes that the adapter tests talk to: short commands run to their end,
 * children read line by line, scripted players, and groups of mpv players on the session bus. A
 * group is ready only when each player can be found by its title and knows its track length, and
 * its destructor waits for the bus to empty, so tests can follow one another. Runs and waits have
 * time limits; a player that does not come up throws, while a failed playerctl call gives an empty
 * string.
 */
#include "players.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tw::testing {

using Clock = std::chrono::steady_clock;

std::string temp_dir() {
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array. The
  // caller removes the folder.
  char pattern[] = "/tmp/tw-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Proc run(const std::vector<std::string>& argv, int timeout_ms) {
  tw::ProcessOptions options;
  options.deadline = std::chrono::milliseconds(timeout_ms);
  auto done = tw::run_process(argv, options);
  Proc result;
  if (!done) return result;
  // A process ended by a signal has no exit code and gets 128 plus the signal's number, as in a
  // shell: SIGKILL, 9, gives 137.
  result.status = done->status.code ? *done->status.code : 128 + done->status.signal.value_or(0);
  result.out = std::move(done->out);
  result.err = std::move(done->err);
  return result;
}

// A failed start leaves child_ empty, and read_line() then returns an empty string at once.
Child::Child(const std::vector<std::string>& argv) {
  if (auto started = tw::Child::start(argv)) child_ = std::move(*started);
}

namespace {

// The child's next line, or empty when none came within `timeout_ms`.
std::string next_line(tw::Child* child, int timeout_ms) {
  std::string line;
  // A timeout, the end of the output and a missing child all give the same empty string.
  if (!child || child->read_line(line, Clock::now() + std::chrono::milliseconds(timeout_ms)) !=
                    tw::Child::Read::Line) {
    return {};
  }
  return line;
}

}  // namespace

std::string Child::read_line(int timeout_ms) {
  return next_line(child_.get(), timeout_ms);
}

ScriptPlayer::ScriptPlayer(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/python3", TW_TEST_PLAYER};
  argv.insert(argv.end(), options.begin(), options.end());
  auto started = tw::Child::start(argv);
  if (!started) throw std::runtime_error("the test player did not start: " + started.error());
  child_ = std::move(*started);
  // The script has to print "ready" as its first line within 15 seconds; only then may a test rely
  // on it.
  std::string line;
  if (child_->read_line(line, Clock::now() + std::chrono::seconds(15)) != tw::Child::Read::Line ||
      line != "ready") {
    throw std::runtime_error("the test player did not come up");
  }
}

std::string ScriptPlayer::read_line(int timeout_ms) {
  return next_line(child_.get(), timeout_ms);
}

// An unset variable is remembered as such, so the destructor can tell it from an empty one.
// Processes started from now on inherit the new folder.
RuntimeDir::RuntimeDir() : path_(temp_dir()) {
  if (const char* before = std::getenv("XDG_RUNTIME_DIR")) before_ = before;
  setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeDir::~RuntimeDir() {
  // Put back first: what writes state after this sees the old folder, not
  // a new copy of this one.
  if (before_) {
    setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  run({"rm", "-rf", path_});
}

Players::Players(int count) {
  // A playlist of two tracks, so that "next" has somewhere to go.
  std::string wav = dir_.path() + "/tone.wav", wav2 = dir_.path() + "/tone2.wav";
  for (const auto& file : {wav, wav2}) {
    // Two minutes of a 440 Hz tone, the length that the tests expect as duration.
    if (run({"sox", "-n", "-r", "8000", "-c", "1", file, "synth", "120", "sine", "440"}).status !=
        0) {
      throw std::runtime_error("sox failed");
    }
  }
  tw::ProcessOptions quiet;
  quiet.discard_output = true;
  for (int i = 1; i <= count; ++i) {
    // The forced title is what name_of() searches for, so the numbers start at 1 and must stay
    // unique.
    auto player = tw::Child::start(
        {"mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null", "--no-video",
         "--loop", "--force-media-title=Song " + std::to_string(i), wav, wav2},
        quiet);
    if (!player) throw std::runtime_error("mpv did not start: " + player.error());
    pids_.push_back((*player)->pid());
    players_.push_back(std::move(*player));
  }
  // Ready when every player is on the bus with its title and its track
  // loaded (the length is known).
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    bool ready = true;
    // The first player that is not ready ends the inner loop, and the next pass asks all of them
    // again.
    for (int i = 1; i <= count && ready; ++i) {
      std::string name = name_of(i);
      ready = !name.empty() && !playerctl({"-p", name, "metadata", "mpris:length"}).empty();
    }
    if (ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the mpv players did not appear on the bus");
}

Players::~Players() {
  // All players get the signal before any is let go, so they shut down side by side.
  for (auto& player : players_) player->signal(SIGTERM);
  players_.clear();
  // Wait until the bus has seen them go, so the next test starts clean.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // An empty list ends the wait; after five seconds it is given up without an error.
  while (Clock::now() < deadline && !playerctl({"-l"}).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Players::playerctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"playerctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, 5000);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  // A failed call looks the same as an empty answer, which the waiting loops above count on.
  return r.status == 0 ? r.out : std::string();
}

// Asks the listed players in turn for their title, because bus names depend on the order of
// arrival. The result is empty when no title matches.
std::string Players::name_of(int index) const {
  std::istringstream names(playerctl({"-l"}));
  std::string name;
  while (std::getline(names, name)) {
    if (playerctl({"-p", name, "metadata", "xesam:title"}) == "Song " + std::to_string(index)) {
      return name;
    }
  }
  return {};
}

}  // namespace tw::testing
