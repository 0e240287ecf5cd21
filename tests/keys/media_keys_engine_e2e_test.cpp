// The keyboard's media keys through the real engine on a private X server: a
// tap of next jumps forward in the key target, a hold skips the track,
// play/pause toggles it, and with nothing to act on the engine posts the key
// back, the tap lets it through and the focused window gets it. The key
// target is a browser tab served by a stand-in tab source.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/command.hpp"
#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"
#include "support/log.hpp"
#include "common/wait.hpp"
#include "common/x_session.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using tw::test::FocusWindow;
using tw::test::wait_until;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One playing tab, or none; records the requests the engine sends it.
class Tabs : public TabSource {
 public:
  std::vector<TabSession> tab_snapshot() override {
    std::lock_guard lock(mutex_);
    if (!present_) return {};
    MediaTab tab;
    tab.tab_id = 1;
    tab.url = "https://example.org/watch";
    tab.title = "A talk";
    tab.playing = true;
    tab.position_ms = 60000;
    tab.duration_ms = 600000;
    tab.updated_at = wall_ms();
    tab.can_seek = tab.can_next = tab.can_prev = true;
    return {TabSession{"chrome!tab1", tab}};
  }
  tw::Result<void> tab_request(const std::string& id, const TabAction& action) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(id, "chrome!tab1");
    requests_.push_back(action);
    return {};
  }
  void set_present(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
  }
  std::vector<TabAction> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  std::mutex mutex_;
  bool present_ = true;
  std::vector<TabAction> requests_;
};

class Events : public EventEmitter {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "media-action") actions_.push_back(payload);
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> actions_;
};

class MediaKeysThroughEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new tw::test::XSession;
    if (!x->ok()) return;
    auto [tx, rx] = tw::channel<EngineCommand>();
    auto [started_tx, started_rx] = tw::channel<StartResult>();
    Settings settings;
    settings.hold_ms = 400;
    EngineStart start{std::move(started_tx), std::move(rx),
                      std::make_shared<LiveSettings>(settings), EngineSources{}, nullptr};
    start.sources.tabs = tabs;
    start.sources.events = events;
    start.sources.keys = std::make_shared<MediaKeyPoster>();
    auto thread = start_engine_thread(std::move(start));
    ASSERT_TRUE(thread.ok());
    // Lives as long as the process: the suite's engine.
    new tw::Thread(std::move(*thread));
    auto started = started_rx.recv();
    ASSERT_TRUE(started && started->ok());
    tw::Result<void> tap = start_media_key_tap(tx, std::make_shared<std::atomic<bool>>(true));
    ASSERT_TRUE(tap.ok()) << tap.error();
    running = true;
    engine = new CommandSender(std::move(tx));  // the engine lives while a sender does
  }
  static void TearDownTestSuite() { delete x; }

  void SetUp() override {
    ASSERT_TRUE(x->ok()) << x->error();
    ASSERT_TRUE(running);
    tabs->set_present(true);
    tabs->clear();
  }

  // Waits until `count` requests have arrived and no more follow shortly.
  static std::vector<TabAction> requests(size_t count) {
    wait_until([&] { return tabs->requests().size() >= count; });
    std::this_thread::sleep_for(300ms);
    return tabs->requests();
  }

  static tw::test::XSession* x;
  static std::shared_ptr<Tabs> tabs;
  static std::shared_ptr<Events> events;
  static CommandSender* engine;
  static bool running;
};
tw::test::XSession* MediaKeysThroughEngine::x = nullptr;
std::shared_ptr<Tabs> MediaKeysThroughEngine::tabs = std::make_shared<Tabs>();
std::shared_ptr<Events> MediaKeysThroughEngine::events = std::make_shared<Events>();
CommandSender* MediaKeysThroughEngine::engine = nullptr;
bool MediaKeysThroughEngine::running = false;

TEST_F(MediaKeysThroughEngine, TapsJumpForwardAndBack) {
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioNext"}));
  auto got = requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "seek");
  ASSERT_TRUE(got[0].position_ms.has_value());
  EXPECT_GT(*got[0].position_ms, 60000u) << "forward from the tab's position";

  ASSERT_TRUE(x->xdotool({"key", "XF86AudioRewind"}));
  got = requests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].action, "seek");
  ASSERT_TRUE(got[1].position_ms.has_value());
  EXPECT_LT(*got[1].position_ms, *got[0].position_ms) << "back from where the jump went";
}

TEST_F(MediaKeysThroughEngine, HoldOfNextSkipsTheTrack) {
  ASSERT_TRUE(x->xdotool({"keydown", "XF86AudioNext"}));
  std::this_thread::sleep_for(900ms);  // past holdMs, with auto-repeat
  ASSERT_TRUE(x->xdotool({"keyup", "XF86AudioNext"}));
  auto got = requests(1);
  ASSERT_EQ(got.size(), 1u) << "one gesture for the whole press";
  EXPECT_EQ(got[0].action, "next");
}

TEST_F(MediaKeysThroughEngine, PlayPauseTogglesTheTarget) {
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioPlay"}));
  auto got = requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "pause") << "the tab plays";
}

TEST_F(MediaKeysThroughEngine, WithNothingToActOnPlayIsPassedToTheFocusedWindow) {
  tabs->set_present(false);
  FocusWindow window;
  size_t before = events->actions().size();
  ASSERT_TRUE(x->xdotool({"key", "XF86AudioPlay"}));
  EXPECT_TRUE(wait_until([&] { return window.keys() == std::pair(1, 1); }))
      << "the engine's posted key passes the tap";
  ASSERT_TRUE(wait_until([&] { return events->actions().size() > before; }));
  EXPECT_NE(events->actions().back().find("No media session, passed play/pause through"),
            std::string::npos);
  EXPECT_TRUE(tabs->requests().empty());
}

}  // namespace
}  // namespace tunewell
