// The Accessibility permission flows: the prompt's two programs and the
// watcher that starts the tap once the permission is there.
#include "platform/macos/accessibility.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/temp_dir.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;

using tw::test::read_text;

// A temporary folder with programs that append their arguments, one line per
// run, to a log file.
class TempDir : public tw::test::TempDir {
 public:
  TempDir() : tw::test::TempDir("keys-test") {}
  std::string fake_program(const std::string& name, const fs::path& log) const {
    return write_program(name, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n").string();
  }
};

int prompts = 0;
bool count_prompt(bool prompt) {
  if (prompt) ++prompts;
  return false;
}

TEST(AccessibilityPrompt, FirstResetsAndPromptsThenOpensTheSettingsPage) {
  TempDir dir;
  fs::path runs = dir.path() / "runs";
  AccessibilityPrompt prompt({dir.fake_program("tccutil", runs), dir.fake_program("open", runs)},
                             &count_prompt);
  prompts = 0;
  tw::StopSignal stop;
  prompt.run(stop);
  EXPECT_EQ(read_text(runs), "reset Accessibility com.orvane.tunewell\n");
  EXPECT_EQ(prompts, 1);

  prompt.run(stop);
  prompt.run(stop);
  EXPECT_EQ(read_text(runs),
            "reset Accessibility com.orvane.tunewell\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n");
  EXPECT_EQ(prompts, 1) << "only the first call prompts";
}

TEST(AccessibilityPrompt, MissingProgramsAreLoggedOrIgnored) {
  TempDir dir;
  AccessibilityPrompt prompt({(dir.path() / "tccutil").string(), (dir.path() / "open").string()},
                             &count_prompt);
  prompts = 0;
  tw::log::Capture log;
  tw::StopSignal stop;
  prompt.run(stop);
  EXPECT_TRUE(log.contains(
      "clearing the old Accessibility entry failed: No such file or directory (os error 2)"));
  EXPECT_EQ(prompts, 1) << "the prompt shows all the same";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tw::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "tunewell_lib::platform::macos");

  prompt.run(stop);  // no /usr/bin/open: nothing to report
  EXPECT_EQ(log.lines().size(), 1u);
}

int trust_checks = 0;
bool trusted_on_third_check(bool prompt) {
  EXPECT_FALSE(prompt);
  return ++trust_checks >= 3;
}

// The watcher here starts the tap in a process without a display: the start
// fails after the permission came, and the failure becomes the hook error.
TEST(AccessibilityWatcher, StoresTheTapOutcomeAndTellsTheWindows) {
  setenv("DISPLAY", ":none", 1);
  set_trust_check(&trusted_on_third_check);
  std::optional<std::string> hook_error = kAccessibilityMissingText;
  std::vector<std::string> events;
  WatchedApp app{[&](std::optional<std::string> error) { hook_error = std::move(error); },
                 [&](const std::string& event) { events.push_back(event); }};

  auto [tx, rx] = tw::channel<EngineCommand>();
  tw::log::Capture log;
  auto begun = std::chrono::steady_clock::now();
  wait_for_accessibility(tx, std::make_shared<std::atomic<bool>>(true), app,
                         std::make_shared<tw::StopSignal>());
  EXPECT_EQ(trust_checks, 3 + 1) << "three waits, then the start checks again";
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2))
      << "one second between checks";
  EXPECT_EQ(hook_error, std::optional<std::string>(kTapCreateFailedText));
  EXPECT_EQ(events, std::vector<std::string>{"status-changed"});
  EXPECT_TRUE(log.contains("media keys not intercepted: could not create the media key event tap"));

  // A second watcher finds the tap's target taken.
  set_trust_check([](bool) { return true; });
  events.clear();
  wait_for_accessibility(tx, std::make_shared<std::atomic<bool>>(true), app,
                         std::make_shared<tw::StopSignal>());
  EXPECT_EQ(hook_error, std::optional<std::string>(kTapAlreadyStartedText));
  EXPECT_EQ(events, std::vector<std::string>{"status-changed"});

  // With nowhere to store it, the outcome is only told.
  events.clear();
  wait_for_accessibility(tx, std::make_shared<std::atomic<bool>>(true),
                         {nullptr, [&](const std::string& event) { events.push_back(event); }},
                         std::make_shared<tw::StopSignal>());
  EXPECT_EQ(events, std::vector<std::string>{"status-changed"});
}

// When the app quits, a watcher still waiting for the permission ends at
// once: it starts nothing and touches neither the state nor the windows.
TEST(AccessibilityWatcher, EndsWhenStoppedWhileItWaits) {
  set_trust_check([](bool) { return false; });
  std::atomic<int> stored{0};
  std::atomic<int> events{0};
  WatchedApp app{[&](std::optional<std::string>) { ++stored; },
                 [&](const std::string&) { ++events; }};
  auto [tx, rx] = tw::channel<EngineCommand>();
  auto stop = std::make_shared<tw::StopSignal>();
  auto watcher = tw::Thread::start("accessibility", [&, tx = tx] {
    wait_for_accessibility(tx, std::make_shared<std::atomic<bool>>(true), app, stop);
  });
  ASSERT_TRUE(watcher);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop->stop();
  watcher->join();
  EXPECT_EQ(events, 0);
  EXPECT_EQ(stored, 0);
  set_trust_check(nullptr);
}

}  // namespace
}  // namespace tunewell
