// The media-key tap end to end on a private X server: the permission arrives
// while the app waits for it, then real key presses reach the engine channel as
// the right messages, and keys the app does not take reach the focused window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_keys_common.hpp"
#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/log.hpp"
#include "common/wait.hpp"
#include "common/x_session.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using namespace tw::platform;
using tw::test::FocusWindow;
using tw::test::wait_until;

std::string describe(const EngineCommand& command) {
  if (std::holds_alternative<EngineCommand::PlayPauseKey>(command.message)) return "play";
  const auto& skip = std::get<EngineCommand::SkipKey>(command.message);
  return std::string(skip.direction == SkipDirection::Next ? "next" : "prev") +
         (skip.released ? " up" : " down");
}

// The tests share one X server, one channel and one tap, and depend on running in the order
// written: the first starts the tap, the middle ones use it, the last stops it for good. Run
// alone, a later test fails at its tap_running assertion.
class MediaKeysE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new tw::test::XSession;
    auto [tx, rx] = tw::channel<EngineCommand>();
    // The sender and the receiver are never deleted, so they stay valid for a tap thread that is
    // still running at teardown.
    sender = new CommandSender(std::move(tx));
    engine = new tw::Receiver<EngineCommand>(std::move(rx));
    flags = std::make_shared<std::atomic<bool>>(true);
  }
  // The tap thread outlives the server; it stops serving once the server is gone.
  static void TearDownTestSuite() { delete x; }

  void SetUp() override {
    ASSERT_TRUE(x->ok()) << x->error();
    // Drops messages left over from the test before, so that each test counts only its own.
    while (engine->try_recv().ok()) {
    }
  }

  // Every message that arrives until `limit` passes with nothing new.
  static std::vector<std::string> received(std::chrono::milliseconds quiet = 400ms) {
    std::vector<std::string> got;
    while (true) {
      // The wait starts afresh after each message, so a call returns 400 ms after the last one by
      // default. Expecting an empty list therefore means that nothing came for that whole time.
      auto next = engine->recv_for(quiet);
      if (!next.ok()) return got;
      got.push_back(describe(*next.value));
    }
  }

  static tw::test::XSession* x;
  static CommandSender* sender;
  static tw::Receiver<EngineCommand>* engine;
  static std::shared_ptr<std::atomic<bool>> flags;
  // Set by the first test only if the watcher reported success; the others assert it, so they stop
  // early instead of failing on missing messages.
  static bool tap_running;
};
tw::test::XSession* MediaKeysE2E::x = nullptr;
CommandSender* MediaKeysE2E::sender = nullptr;
tw::Receiver<EngineCommand>* MediaKeysE2E::engine = nullptr;
std::shared_ptr<std::atomic<bool>> MediaKeysE2E::flags;
bool MediaKeysE2E::tap_running = false;

TEST_F(MediaKeysE2E, TapStartsWhenThePermissionArrives) {
  // Another client holds a media key: the display refuses the tap's grabs.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_keycode_t play = x11::KeyboardMap(other).keycode_of(x11::keysym_of_media_key(kKeyPlay));
  // The checked request waits for the server's answer, so the grab is known to be in place before
  // the tap tries for the same key.
  ASSERT_EQ(
      xcb_request_check(other, xcb_grab_key_checked(other, 0, root, 0, play, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC)),
      nullptr);

  EXPECT_FALSE(ax_is_process_trusted(false));
  EXPECT_TRUE(media_keys_taken());
  EXPECT_FALSE(needs_accessibility()) << "no permission frees a key another program holds";
  tw::Result<void> started = start_media_key_tap(*sender, flags);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kMediaKeysTakenText);

  // Begins with the refusal, so finding it empty at the end proves that the watcher stored a
  // success.
  std::optional<std::string> hook_error = started.error();
  // Atomic because the test polls it while the watcher thread raises it; hook_error is a plain
  // value and may only be read after the join.
  std::atomic<int> status_changed{0};
  tw::log::Capture log;
  std::thread watcher([&] {
    wait_for_accessibility(
        *sender, flags,
        {[&](std::optional<std::string> error) { hook_error = std::move(error); },
         [&](const std::string& event) {
           if (event == "status-changed") ++status_changed;
         }},
        std::make_shared<tw::StopSignal>());
  });
  // Longer than the one second between checks, so at least one check meets the held key and must
  // not end the wait.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status_changed.load(), 0) << "still waiting while the key is held elsewhere";

  xcb_ungrab_key(other, play, root, 0);
  // Asking for a reply forces a round trip: once it arrives, the server has also handled the
  // ungrab sent before it. The reply belongs to the caller, hence the free.
  free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  xcb_disconnect(other);
  EXPECT_TRUE(wait_until([&] { return status_changed.load() == 1; }, 10s));
  watcher.join();
  EXPECT_EQ(hook_error, std::nullopt);  // read after the watcher ended
  EXPECT_TRUE(log.contains("Accessibility permission granted, media keys intercepted"));
  EXPECT_TRUE(ax_is_process_trusted(false)) << "the running tap holds the keys";
  tap_running = hook_error == std::nullopt;
}

TEST_F(MediaKeysE2E, TapOfNextIsOneSwallowedDownAndUp) {
  ASSERT_TRUE(tap_running);
  FocusWindow window;
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioNext"}));
  // Collecting the messages first also gives a key that slipped past the tap time to reach the
  // window before its count is read.
  EXPECT_EQ(received(), (std::vector<std::string>{"next down", "next up"}));
  EXPECT_EQ(window.keys(), std::pair(0, 0));
  // Forward and rewind arrive as the same messages as next and previous.
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioForward"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"next down", "next up"}));
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioRewind"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"prev down", "prev up"}));
}

// Reads the raw messages instead of using received(), because the instants matter as well as the
// order. Only the last message may be a release: with three messages, that is index 2.
TEST_F(MediaKeysE2E, HeldPreviousRepeatsDownsThenOneUp) {
  ASSERT_TRUE(tap_running);
  ASSERT_TRUE(x->xdotool({"keydown", "XF86AudioPrev"}));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(x->xdotool({"keyup", "XF86AudioPrev"}));
  std::vector<EngineCommand::SkipKey> keys;
  while (true) {
    auto next = engine->recv_for(400ms);
    if (!next.ok()) break;
    keys.push_back(std::get<EngineCommand::SkipKey>(next.value->message));
  }
  ASSERT_GE(keys.size(), 3u) << "a first down, auto-repeat downs, an up";
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].direction, SkipDirection::Prev);
    EXPECT_EQ(keys[i].released, i + 1 == keys.size()) << i;
    if (i > 0) {
      EXPECT_GE(keys[i].at, keys[i - 1].at);
    }
  }
  // The key is held for 1200 ms; the bound of 1000 ms leaves room for delays in delivering the
  // press and the release.
  EXPECT_GE(keys.back().at - keys.front().at, 1000ms) << "held for over a second";
}

TEST_F(MediaKeysE2E, HeldPlayIsOnePlayPause) {
  ASSERT_TRUE(tap_running);
  ASSERT_TRUE(x->xdotool({"keydown", "XF86AudioPlay"}));
  // Long enough for auto-repeat to set in, so the single "play" shows that the repeats are
  // swallowed without being sent.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(x->xdotool({"keyup", "XF86AudioPlay"}));
  EXPECT_EQ(received(), std::vector<std::string>{"play"});
}

TEST_F(MediaKeysE2E, ModifiedKeyIsNotTaken) {
  ASSERT_TRUE(tap_running);
  FocusWindow window;
  ASSERT_TRUE(x->xdotool({"key", "shift+XF86AudioNext"}));
  EXPECT_EQ(received(), std::vector<std::string>{});
  // Shift and the media key each give one press and one release, hence two of both.
  EXPECT_TRUE(wait_until([&] { return window.keys() == std::pair(2, 2); }))
      << "shift and the key reach the window";
}

TEST_F(MediaKeysE2E, KeyWhileDisabledIsNotTaken) {
  ASSERT_TRUE(tap_running);
  FocusWindow window;
  *flags = false;
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioNext"}));
  // Waits for the key to arrive before the flag goes back on; enabling earlier could let the tap
  // take this press.
  EXPECT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1); }));
  EXPECT_EQ(received(), std::vector<std::string>{});
  *flags = true;
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioNext"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"next down", "next up"}));
  // Still one press and one release, both from the disabled round: the second key went to the
  // engine alone.
  EXPECT_EQ(window.keys(), std::pair(1, 1));
}

TEST_F(MediaKeysE2E, PostedKeyPassesTheTapToTheFocusedWindow) {
  ASSERT_TRUE(tap_running);
  FocusWindow window;
  // A key the app posts itself must not come back to it as a command, or posting play would
  // trigger its own play/pause.
  post_media_key(kKeyPlay);
  EXPECT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1); }));
  EXPECT_EQ(received(), std::vector<std::string>{});
  // The keyboard's own play key is taken again afterwards.
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioPlay"}));
  EXPECT_EQ(received(), std::vector<std::string>{"play"});
}

// The app quitting while a media key is held: the tap's thread ends, and
// the keyboard the held key froze is free again, for every window.
TEST_F(MediaKeysE2E, StopWhileAKeyIsHeldLetsTheKeyboardGo) {
  ASSERT_TRUE(tap_running);
  ASSERT_TRUE(x->xdotool({"keydown", "XF86AudioNext"}));
  // Confirms that the tap has taken the press, and so that the key really is held when the stop
  // begins.
  EXPECT_EQ(received(), std::vector<std::string>{"next down"});
  const auto stopping = std::chrono::steady_clock::now();
  stop_media_key_tap();
  // The stop must return while the key is still down; waiting for the release would run past this
  // bound, since the keyup is only sent afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  ASSERT_TRUE(x->xdotool({"keyup", "XF86AudioNext"}));
  EXPECT_EQ(received(), std::vector<std::string>{}) << "no tap any more";

  FocusWindow window;
  ASSERT_TRUE(x->xdotool({"key", "a", "XF86AudioNext"}));
  // Two keys, each pressed and released. The plain letter shows that the whole keyboard is free,
  // not just the media keys.
  EXPECT_TRUE(wait_until([&] { return window.keys() == std::pair(2, 2); }))
      << "typing and the media keys reach the window";
  EXPECT_TRUE(ax_is_process_trusted(false)) << "the keys are free to take";
  // Stopping does not clear the tap's target, so no tap can be started again in this process. That
  // is why this test has to come last.
  EXPECT_EQ(start_media_key_tap(*sender, flags).error(), kTapAlreadyStartedText);
  stop_media_key_tap();  // again: nothing runs
}

}  // namespace
}  // namespace tunewell
