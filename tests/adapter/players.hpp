// Real peers for the adapter's end-to-end tests: mpv players with the MPRIS
// script on the test's private session bus (the test runs under
// dbus-run-session), and child processes run with a time limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tw::testing {

struct Proc {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
  std::string out;
  std::string err;
};

// Runs argv with standard input on /dev/null and waits at most `timeout_ms`
// (then kills it).
Proc run(const std::vector<std::string>& argv, int timeout_ms = 60000);

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line, or empty when none came within `timeout_ms`.
  std::string read_line(int timeout_ms);
  int pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::unique_ptr<tw::Child> child_;
};

// A fresh temporary folder made the runtime folder (XDG_RUNTIME_DIR) for
// per-user state; the one before is back, and the folder gone, at the end.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> before_;
};

// mpv players playing a looped tone with the titles "Song 1".."Song N",
// in a runtime folder of their own.
class Players {
 public:
  explicit Players(int count);
  ~Players();
  Players(const Players&) = delete;
  Players& operator=(const Players&) = delete;

  const std::vector<int>& pids() const { return pids_; }
  // The playerctl name of the player with title "Song i" (1-based).
  std::string name_of(int index) const;
  std::string playerctl(const std::vector<std::string>& args) const;

 private:
  RuntimeDir dir_;
  std::vector<std::unique_ptr<tw::Child>> players_;
  std::vector<int> pids_;
};

// The small MPRIS player of the tests (mpris_player.py) with its options
// ("--name" is required); ready when its name is on the bus.
class ScriptPlayer {
 public:
  explicit ScriptPlayer(const std::vector<std::string>& options);
  ScriptPlayer(const ScriptPlayer&) = delete;
  ScriptPlayer& operator=(const ScriptPlayer&) = delete;
  int pid() const { return child_->pid(); }
  // The next line it prints, or empty when none came within `timeout_ms`.
  std::string read_line(int timeout_ms);
  // Ends it at once, as a player that quits.
  void quit() { child_.reset(); }

 private:
  std::unique_ptr<tw::Child> child_;
};

// A fresh temporary folder.
std::string temp_dir();

}  // namespace tw::testing
