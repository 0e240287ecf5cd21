// Browser tabs end to end: Debian's chromium with the companion extension
// plays two local pages; the extension reports them through tabrelay
// (started by chromium from the manifest the installer wrote) to the tab
// server; the engine lists them and drives them. What reaches each page is
// read from the page itself (its reports to the page server).
//
// Runs in private namespaces (tests/e2e/netns.sh): the tab server uses its
// fixed port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "bridge_host/install.hpp"
#include "browser_tabs/requests.hpp"
#include "browser_tabs/server.hpp"
#include "common/engine_fakes.hpp"
#include "e2e/page_server.hpp"
#include "engine/command.hpp"
#include "support/process.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::json::Value;

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// What a page said of its own media element.
struct Page {
  bool paused = true;
  double seconds = 0;  // currentTime
  double rate = 1;
  int track = 0;
  bool visible = false;  // the tab is in front
};

struct World {
  fs::path root;
  std::shared_ptr<TabHub> hub = std::make_shared<TabHub>();
  std::unique_ptr<TabServer> server;
  std::thread server_thread;
  std::optional<CommandSender> engine;
  tw::Thread engine_thread;
  std::unique_ptr<testing::PageServer> pages;
  std::unique_ptr<tw::Child> browser;
};
World* world = nullptr;
constexpr uint16_t kDevToolsPort = 9222;  // inside the test's own network

void sox(const fs::path& file, int hertz) {
  auto made = tw::run_process({"sox", "-n", "-r", "8000", "-c", "1", file.string(), "synth", "300",
                               "sine", std::to_string(hertz)});
  ASSERT_TRUE(made && made->status.success()) << file;
}

class ChromiumTabs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
    w.root = fs::temp_directory_path() / fmt::format("tw-chromium-{}", ::getpid());
    fs::remove_all(w.root);
    fs::path home = w.root / "home";
    fs::create_directories(home / ".config" / "chromium");
    fs::create_directories(w.root / "media");
    setenv("HOME", home.c_str(), 1);
    for (auto name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(name);
    sox(w.root / "media" / "one.wav", 440);
    sox(w.root / "media" / "two.wav", 550);
    sox(w.root / "media" / "three.wav", 660);

    // The host manifest, as the app's installer writes it.
    install_native_host_at(home, w.root / "data", fs::path(TW_BIN_DIR) / "tunewell");
    ASSERT_TRUE(fs::exists(home / ".config/chromium/NativeMessagingHosts/so.orvane.bridge.json"));

    w.server = std::make_unique<TabServer>(w.hub);
    w.server_thread = std::thread([&w] { w.server->run(); });

    auto [engine_tx, engine_rx] = tw::channel<EngineCommand>();
    auto [started_tx, started_rx] = tw::channel<StartResult>();
    EngineStart start{std::move(started_tx), std::move(engine_rx),
                      std::make_shared<LiveSettings>(Settings{}), EngineSources{}, nullptr};
    start.sources.tabs = std::make_shared<HubTabSource>(w.hub);
    // Chromium as the system's current now-playing app, as its MPRIS
    // player makes it: the current mark passes to one of its tabs.
    auto reader = std::make_shared<testing::FakeReader>();
    reader->current = testing::reader_state("org.chromium.Chromium", true);
    reader->current->app_name = "Chromium";
    start.sources.reader = reader;
    auto engine_thread = start_engine_thread(std::move(start));
    ASSERT_TRUE(engine_thread);
    w.engine_thread = std::move(*engine_thread);
    ASSERT_TRUE(started_rx.recv().value_or(tw::Error{"no start"}));
    w.engine = engine_tx;

    w.pages = std::make_unique<testing::PageServer>(w.root / "media");
    tw::ProcessOptions options;
    options.parent_death_signal = SIGKILL;
    auto browser = tw::Child::start(
        {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--disable-background-timer-throttling",
         "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
         "--user-data-dir=" + (home / ".config/chromium").string(),
         "--load-extension=" TW_EXTENSION_DIR, "--autoplay-policy=no-user-gesture-required",
         fmt::format("--remote-debugging-port={}", kDevToolsPort), "about:blank"},
        options);
    ASSERT_TRUE(browser) << browser.error();
    w.browser = std::move(*browser);
    // Headless chromium opens one page from its command line; the others
    // come through its DevTools endpoint. A tab that was never in front
    // does not load its media, so each one plays before the next opens.
    for (auto name : {"A", "B", "C"}) {
      ASSERT_TRUE(eventually([&] {
        return testing::open_tab(kDevToolsPort, w.pages->page_url(name));
      })) << "chromium did not open page "
          << name;
      ASSERT_TRUE(eventually(
          [&] {
            auto state = w.pages->state(name);
            return state && state->find("currentTime")->as_double() > 0.5;
          },
          30s))
          << "page " << name << " did not play";
    }
  }

  static void TearDownTestSuite() {
    World& w = *world;
    if (w.browser) w.browser->stop();
    if (w.engine) stop_engine(w.engine_thread, *w.engine);
    w.engine.reset();
    if (w.server) {
      w.server->stop();
      w.server_thread.join();
    }
    eventually([&] {
      std::lock_guard lock(w.hub->mutex);
      return w.hub->connections.empty();
    });
    w.pages.reset();
    fs::remove_all(w.root);
    delete world;
  }

  void SetUp() override {
    if (!world->browser) GTEST_SKIP() << "the browser did not start";
  }

  static std::vector<NowPlaying> now_playing() {
    auto [tx, rx] = tw::oneshot<std::vector<NowPlaying>>();
    world->engine->send(EngineCommand::GetNowPlaying{std::move(tx)});
    auto reply = rx.recv_until(std::chrono::steady_clock::now() + 10s);
    return reply.ok() ? std::move(*reply.value) : std::vector<NowPlaying>{};
  }

  // The session of page `name`, as the engine lists it now.
  static std::optional<NowPlaying> session(const std::string& name) {
    for (NowPlaying& s : now_playing()) {
      if (s.title.starts_with("Tab " + name + " ")) return s;
    }
    return std::nullopt;
  }

  static std::optional<std::string> control(const std::string& app_id, Control what) {
    auto [tx, rx] = tw::oneshot<std::optional<std::string>>();
    world->engine->send(EngineCommand::Control{std::move(tx), app_id, what});
    auto reply = rx.recv_until(std::chrono::steady_clock::now() + 10s);
    if (!reply.ok()) return "no answer from the engine";
    return *reply.value;
  }

  static std::optional<Page> page(const std::string& name) {
    auto state = world->pages->state(name);
    if (!state) return std::nullopt;
    Page p;
    p.paused = state->find("paused")->as_bool();
    p.seconds = state->find("currentTime")->as_double();
    p.rate = state->find("playbackRate")->as_double();
    p.track = static_cast<int>(state->find("track")->as_int());
    p.visible = state->find("visible")->as_bool();
    return p;
  }

  // Waits until both pages play and the engine lists both tabs.
  static std::map<std::string, std::string> both_listed() {
    std::map<std::string, std::string> ids;
    eventually(
        [&] {
          for (auto name : {"A", "B"}) {
            auto s = session(name);
            if (s) ids[name] = s->app_id;
          }
          return ids.size() == 2;
        },
        60s);
    return ids;
  }
};

TEST_F(ChromiumTabs, TabsAreListedWithTitleAndPosition) {
  auto ids = both_listed();
  ASSERT_EQ(ids.size(), 2u) << "the engine did not list both tabs";
  for (auto name : {"A", "B"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ids[name].starts_with("chromium!tab")) << ids[name];
    auto s = session(name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->app_name, "Chromium");
    EXPECT_EQ(s->title, fmt::format("Tab {} track 1", name));
    EXPECT_EQ(s->artist, "Sox");
    EXPECT_TRUE(s->playing);
    EXPECT_TRUE(s->can_seek && s->can_next && s->can_set_rate);
    EXPECT_EQ(s->duration_ms, 300000u);
    ASSERT_TRUE(s->position_ms);
    auto p = page(name);
    ASSERT_TRUE(p);
    EXPECT_NEAR(static_cast<double>(*s->position_ms) / 1000, p->seconds, 1.5);
  }
}

TEST_F(ChromiumTabs, ControlsReachThePageAndComeBackInTheNextReport) {
  auto ids = both_listed();
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = ids["A"];
  auto b_before = page("B");
  ASSERT_TRUE(b_before);

  ASSERT_EQ(control(a, control::PlayPause{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return page("A")->paused; }));
  EXPECT_TRUE(eventually([&] { return !session("A")->playing; }));

  ASSERT_EQ(control(a, control::SeekTo{120000}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return std::abs(page("A")->seconds - 120) < 1.5; }));
  EXPECT_TRUE(eventually([&] {
    auto s = session("A");
    return s && s->position_ms && std::abs(static_cast<double>(*s->position_ms) / 1000 - 120) < 1.5;
  }));

  ASSERT_EQ(control(a, control::SetRate{1.5}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return page("A")->rate == 1.5; }));
  EXPECT_TRUE(eventually([&] { return session("A")->rate == 1.5; }));

  ASSERT_EQ(control(a, control::Next{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return page("A")->track == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto s = session("A");
    return s && s->title == "Tab A track 2" && s->playing;
  }));

  ASSERT_EQ(control(a, control::Previous{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return page("A")->track == 0; }));

  // C opened last and is in front; focus brings A there.
  EXPECT_TRUE(eventually([&] { return !page("A")->visible && page("C")->visible; }));
  ASSERT_EQ(control(a, control::Focus{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return page("A")->visible && !page("C")->visible; }));
  ASSERT_EQ(control(ids["B"], control::Focus{}), std::nullopt);

  // The other tab played on untouched.
  auto b = page("B");
  EXPECT_FALSE(b->paused);
  EXPECT_EQ(b->rate, 1.0);
  EXPECT_EQ(b->track, b_before->track);
  EXPECT_GT(b->seconds, b_before->seconds);
}

// Random controls on either tab with a fixed seed: each must land on its
// own tab, where it should, and leave the other one alone.
TEST_F(ChromiumTabs, RandomControlsLandOnTheirOwnTab) {
  auto ids = both_listed();
  ASSERT_EQ(ids.size(), 2u);
  std::mt19937 random(20261217);
  const double rates[] = {0.75, 1.0, 1.25, 1.5};
  int misroutes = 0;
  for (int step = 0; step < 40; ++step) {
    const std::string name = random() % 2 ? "A" : "B";
    const std::string other = name == "A" ? "B" : "A";
    // Wait for both pages to report afresh, then act.
    std::size_t seen = world->pages->reports(name) + world->pages->reports(other);
    eventually(
        [&] { return world->pages->reports(name) + world->pages->reports(other) > seen + 2; });
    // A relative seek starts from the position the engine has for the tab:
    // wait until the extension's report of the last step has reached it.
    eventually([&] {
      auto listed = session(name);
      auto shown = page(name);
      return listed && shown && listed->position_ms &&
             std::abs(static_cast<double>(*listed->position_ms) / 1000 - shown->seconds) <= 1.0;
    });
    auto before = *page(name);
    auto other_before = *page(other);
    auto started = std::chrono::steady_clock::now();

    int kind = static_cast<int>(random() % 5);
    Control what = control::PlayPause{};
    std::function<bool(const Page&)> landed;
    const char* label = "";
    switch (kind) {
      case 0:
        label = "play/pause";
        landed = [&](const Page& p) { return p.paused != before.paused; };
        break;
      case 1:
      case 2: {
        bool forward = kind == 1;
        label = forward ? "forward" : "back";
        what = forward ? Control(control::Forward{}) : Control(control::Back{});
        auto listed = session(name);
        double jump =
            forward ? listed->forward_seconds : -static_cast<double>(listed->back_seconds);
        double target = std::clamp(before.seconds + jump, 0.0, 299.0);  // 1 s before the end
        landed = [&, target](const Page& p) {
          double moved = before.paused ? 0 : 0.5 * p.rate;  // what it played meanwhile
          return std::abs(p.seconds - target) <= 1.5 + moved;
        };
        break;
      }
      case 3: {
        label = "seek";
        double target = 20 + static_cast<double>(random() % 200);
        what = control::SeekTo{static_cast<uint64_t>(target * 1000)};
        landed = [&, target](const Page& p) { return std::abs(p.seconds - target) <= 1.5; };
        break;
      }
      default: {
        label = "speed";
        double rate = rates[random() % 4];
        what = control::SetRate{rate};
        landed = [rate](const Page& p) { return p.rate == rate; };
      }
    }
    auto error = control(ids[name], what);
    bool ok = !error && eventually([&] { return landed(*page(name)); }, 10s);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto o = *page(other);
    bool other_alone = o.paused == other_before.paused && o.rate == other_before.rate &&
                       o.track == other_before.track && o.seconds >= other_before.seconds - 0.5 &&
                       o.seconds <= other_before.seconds + (elapsed + 1) * o.rate + 1.5;
    if (!ok || !other_alone) {
      ++misroutes;
      ADD_FAILURE() << "step " << step << ": " << label << " on " << name
                    << (error ? " failed: " + *error : "") << (ok ? "" : " did not land")
                    << (other_alone ? "" : " and moved " + other)
                    << fmt::format(" (before {:.1f} s {} rate {}, now {:.1f} s {} rate {})",
                                   before.seconds, before.paused ? "paused" : "playing",
                                   before.rate, page(name)->seconds,
                                   page(name)->paused ? "paused" : "playing", page(name)->rate);
    }
  }
  EXPECT_EQ(misroutes, 0);
}

// Panel controls and key taps in a random order (fixed seed) on three
// tabs: after each key, the tab that moved is the one the panel marked just
// before. The keys always have a target here, paused tabs or not, so a card
// is always marked.
TEST_F(ChromiumTabs, KeysActOnTheMarkedTab) {
  const char* names[] = {"A", "B", "C"};
  std::map<std::string, std::string> ids;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto name : names) {
          if (auto s = session(name)) ids[name] = s->app_id;
        }
        return ids.size() == 3;
      },
      60s));
  auto name_of = [&](const std::string& app_id) {
    for (const auto& [name, id] : ids) {
      if (id == app_id) return name;
    }
    return std::string();
  };
  auto marked = [&]() -> std::string {
    for (const NowPlaying& s : now_playing()) {
      if (s.key_target) return name_of(s.app_id);
    }
    return "";
  };
  // Waits for fresh reports of every page.
  auto settle = [&] {
    std::size_t seen = 0;
    for (auto name : names) seen += world->pages->reports(name);
    eventually([&] {
      std::size_t now = 0;
      for (auto name : names) now += world->pages->reports(name);
      return now > seen + 3;
    });
  };
  std::mt19937 random(20261218);
  int keys = 0, misroutes = 0, keys_all_paused = 0, misroutes_all_paused = 0;
  for (int step = 0; step < 200; ++step) {
    settle();
    const std::string name = names[random() % 3];
    const int kind = static_cast<int>(random() % 9);
    if (kind < 6) {
      // A panel control on any card; the mark's own one pins or unpins.
      Control what = control::PlayPause{};
      if (kind == 1) what = control::Back{};
      if (kind == 2) what = control::Forward{};
      if (kind == 3) what = control::SeekTo{(20 + random() % 150) * 1000};
      if (kind == 4) what = control::SetRate{random() % 2 ? 1.0 : 1.25};
      if (kind == 5) what = control::Select{};
      EXPECT_EQ(control(ids[name], what), std::nullopt) << "step " << step;
      continue;
    }
    // A key tap: next (a jump forward) or play/pause, on what is marked.
    const std::string mark = marked();
    if (mark.empty()) {
      ADD_FAILURE() << "step " << step << ": no card marked";
      continue;
    }
    // Room for a jump before the end of the track.
    for (auto n : names) {
      if (page(n)->seconds > 200) control(ids[n], control::SeekTo{20000});
    }
    settle();
    if (marked() != mark) continue;
    std::map<std::string, Page> before;
    for (auto n : names) before[n] = *page(n);
    const bool all_paused =
        std::all_of(std::begin(names), std::end(names), [&](auto n) { return before[n].paused; });
    const bool jump = kind < 8;
    if (jump) {
      const Instant at = std::chrono::steady_clock::now();
      world->engine->send(EngineCommand::SkipKey{at, SkipDirection::Next, false});
      world->engine->send(EngineCommand::SkipKey{at + 50ms, SkipDirection::Next, true});
    } else {
      world->engine->send(EngineCommand::PlayPauseKey{});
    }
    ++keys;
    keys_all_paused += all_paused;
    auto moved = [&](const std::string& n) {
      const Page p = *page(n);
      if (!jump) return p.paused != before[n].paused;
      return p.seconds > before[n].seconds + 20 || p.track != before[n].track;
    };
    std::string which;
    eventually(
        [&] {
          for (auto n : names) {
            if (moved(n)) which = n;
          }
          return !which.empty();
        },
        5s);
    if (which != mark) {
      ++misroutes;
      misroutes_all_paused += all_paused;
      ADD_FAILURE() << "step " << step << ": " << (jump ? "next" : "play/pause") << " marked "
                    << mark << ", moved " << (which.empty() ? "none" : which)
                    << (all_paused ? " (every tab paused)" : "");
    }
  }
  std::printf(
      "keys on the marked tab: %d keys, %d misroutes; with every tab paused: %d keys, %d "
      "misroutes\n",
      keys, misroutes, keys_all_paused, misroutes_all_paused);
  EXPECT_EQ(misroutes, 0);
  EXPECT_GT(keys_all_paused, 0) << "the sequence reached no moment with every tab paused";
}

// The extension reloaded (as from chrome://extensions): the pages keep their
// old page script, the worker starts with nothing. Every media tab, paused or
// playing, is reported again at once.
TEST_F(ChromiumTabs, ExtensionReloadBringsEveryTabBackAtOnce) {
  auto ids = both_listed();
  ASSERT_EQ(ids.size(), 2u);
  // A paused, B playing.
  for (auto [name, playing] : {std::pair{"A", false}, std::pair{"B", true}}) {
    if (session(name)->playing != playing) {
      ASSERT_EQ(control(ids[name], control::PlayPause{}), std::nullopt);
    }
  }
  ASSERT_TRUE(eventually([&] { return page("A")->paused && !session("A")->playing; }));
  ASSERT_TRUE(eventually([&] { return !page("B")->paused && session("B")->playing; }));

  std::set<uint64_t> before;
  {
    std::lock_guard lock(world->hub->mutex);
    for (const auto& [id, c] : world->hub->connections) before.insert(id);
  }
  using Clock = std::chrono::steady_clock;
  const auto reloaded = Clock::now();
  ASSERT_TRUE(testing::restart_extension(kDevToolsPort));
  std::optional<Clock::time_point> connected;
  // Both tabs on a new connection, A paused and B playing.
  auto back = [&] {
    std::lock_guard lock(world->hub->mutex);
    for (const auto& [id, c] : world->hub->connections) {
      if (before.contains(id)) continue;
      if (!connected) connected = Clock::now();
      int found = 0;
      for (const MediaTab& t : *c.tabs) {
        // Any track: the tests before may have skipped.
        if (t.title.starts_with("Tab A ") && !t.playing && t.last_played_at) ++found;
        if (t.title.starts_with("Tab B ") && t.playing) ++found;
      }
      if (found == 2) return true;
    }
    return false;
  };
  bool listed = false;
  while (!(listed = back()) && Clock::now() - reloaded < 30s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listed) << "the tabs did not come back within 30 s of the reload";
  const auto done = Clock::now();
  using ms = std::chrono::milliseconds;
  std::printf("extension reload: connected after %lld ms, both tabs back %lld ms later\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(*connected - reloaded).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(done - *connected).count()));
  // About a second; the slack is for a loaded machine.
  EXPECT_LE(done - *connected, 2s);

  // Controls reach the pages through the new worker.
  ASSERT_EQ(control(ids["A"], control::PlayPause{}), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !page("A")->paused; }));
}

}  // namespace
}  // namespace tunewell
