// The mixer's logic over an audio layer in memory: listing and grouping,
// the app list's order and rounding, the volume commands with their fast
// path and rollback, building, rebuilding and tearing down taps, and the
// watcher's cycle.
#include <gtest/gtest.h>

#include "common/fake_core_audio.hpp"
#include "common/wait.hpp"
#include "platform/audio_macos/audio_state.hpp"
#include "platform/audio_macos/volume_taps.hpp"
#include "support/log.hpp"

namespace {

using namespace tunewell::audio;
using tunewell::RunningApp;
using tunewell::testing::FakeAudioWorkspace;
using tunewell::testing::FakeCoreAudio;

constexpr int32_t kOwnPid = 100;

class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioSystem system;
    system.audio = audio_;
    system.workspace = workspace_;
    system.responsible_pid = [this](int32_t pid) {
      auto it = parents_.find(pid);
      return it == parents_.end() ? 0 : it->second;
    };
    PermissionOptions permission;
    permission.framework = "/nonexistent/TCC";
    system.permission = std::make_shared<CapturePermission>(std::move(permission));
    system.own_pid = kOwnPid;
    system.watch_period = std::chrono::hours(1);  // cycles are run by the tests
    state_ = std::make_shared<AudioState>(std::move(system));
    // Music: an app with a window whose helper processes play its audio.
    workspace_->apps[500] = RunningApp{500, "com.example.Music", "Music", true, "music-icon"};
  }

  void add(uint32_t id, int32_t pid, bool running = true,
           std::optional<std::string> bundle_id = std::nullopt) {
    audio_->processes[id] = FakeCoreAudio::Process{pid, std::move(bundle_id), running};
  }

  std::string apps_json() {
    auto apps = list_audio_apps(*state_);
    return apps ? tw::json::write(to_json(*apps)) : "error: " + apps.error();
  }
  std::vector<std::string> app_ids() {
    std::vector<std::string> ids;
    if (auto apps = list_audio_apps(*state_)) {
      for (const AudioApp& app : *apps) ids.push_back(app.id);
    }
    return ids;
  }
  const VolumeTap* tap(const std::string& key) {
    auto it = state_->taps.find(key);
    return it == state_->taps.end() ? nullptr : &it->second;
  }
  AppVolume wanted(const std::string& key) { return wanted_volume(*state_, key); }
  bool lists_on(const std::function<void()>& action) {
    const std::size_t before = audio_->count("AudioObjectGetPropertyDataSize");
    action();
    return audio_->count("AudioObjectGetPropertyDataSize") != before;
  }

  std::shared_ptr<FakeCoreAudio> audio_ = std::make_shared<FakeCoreAudio>();
  std::shared_ptr<FakeAudioWorkspace> workspace_ = std::make_shared<FakeAudioWorkspace>();
  std::map<int32_t, int32_t> parents_{{501, 500}, {502, 500}, {601, kOwnPid}};
  std::shared_ptr<AudioState> state_;
};

TEST_F(Mixer, ListsEachAppOnceUnderTheApplicationResponsibleForIt) {
  add(10, 501, false);                    // Music's helper, silent
  add(11, 502, true);                     // another helper of Music, playing
  add(12, kOwnPid);                       // this app's own audio
  add(13, 601);                           // a tool this app started
  add(14, 700, true, "org.example.cli");  // no application: the process's own id
  add(15, 701, false, "org.example.daemon");
  add(16, 702, true);                                 // no application and no id
  audio_->processes[17] = {std::nullopt, "x", true};  // the pid cannot be read
  workspace_->apps[703] = RunningApp{703, std::nullopt, "Nameless", true, std::nullopt};
  add(18, 703, true, "org.example.nameless");  // an application without a bundle id

  const std::string json = apps_json();
  EXPECT_NE(json.find(R"({"id":"com.example.Music","name":"Music","exe":"com.example.Music",)"
                      R"("icon":"data:image/png;base64,)"),
            std::string::npos)
      << json;
  auto apps = list_audio_apps(*state_);
  ASSERT_TRUE(apps);
  std::vector<std::string> listed;
  for (const AudioApp& app : *apps) listed.push_back(app.id + " " + app.name);
  // Playing apps by name; the silent background daemon is left out.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"com.example.Music Music", "org.example.nameless Nameless",
                                      "org.example.cli org.example.cli"}));
  EXPECT_EQ(apps->front().peak, 1.0f) << "any playing process makes the app play";

  // The daemon is listed while it plays.
  audio_->processes[15].running = true;
  EXPECT_EQ(app_ids().size(), 4u);
}

TEST_F(Mixer, ResolvesEachProcessObjectOnceWhileItLives) {
  add(10, 501);
  add(16, 702);  // no key yet
  ASSERT_EQ(app_ids(), std::vector<std::string>{"com.example.Music"});
  const std::size_t pid_reads = audio_->count("AudioObjectGetPropertyData ppid");

  // Later listings read only the running flag of known objects, and keep
  // the name first seen; an object without a key is looked up again.
  workspace_->apps[500].localized_name = "Renamed";
  audio_->processes[16].bundle_id = "org.example.late";
  auto apps = list_audio_apps(*state_);
  ASSERT_TRUE(apps);
  EXPECT_EQ(audio_->count("AudioObjectGetPropertyData ppid"), pid_reads + 1);
  EXPECT_EQ(apps->at(0).name, "Music");
  EXPECT_EQ(apps->at(1).id, "org.example.late");

  // A vanished object is forgotten: the same id is resolved afresh.
  audio_->processes.erase(10);
  (void)list_audio_apps(*state_);
  EXPECT_EQ(state_->process_keys.count(10), 0u);
  add(10, 700, true, "org.example.other");
  EXPECT_EQ(app_ids(), (std::vector<std::string>{"org.example.late", "org.example.other"}));
}

TEST(AudioAppOrder, PlayingFirstThenByLowerCasedName) {
  auto app = [](const char* id, const char* name, float peak) {
    return AudioApp{id, name, id, std::nullopt, 1.0f, false, peak};
  };
  std::vector<AudioApp> apps = {
      app("a", "Zebra", 0), app("b", "music player", 1), app("c", "Music", 1), app("d", "apple", 0),
      app("e", "MUSIC", 1), app("f", "Échec", 0),        app("g", "échec", 0),
  };
  sort_audio_apps(apps);
  std::string order;
  for (const AudioApp& a : apps) order += a.id;
  // "Music" and "MUSIC" compare equal and keep their order; a prefix goes
  // first; É lower-cases to é, after every ASCII letter.
  EXPECT_EQ(order, "cebdafg");
}

TEST(AudioAppJson, VolumesAreRoundedToHundredthsInF32) {
  struct Case {
    float volume;
    const char* text;
  } cases[] = {{0.995f, "1.0"}, {0.994f, "0.99"}, {0.125f, "0.13"}, {0.005f, "0.01"},
               {0.29f, "0.29"}, {0.0f, "0.0"},    {1.0f, "1.0"},    {0.5f, "0.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    AudioApp app{"k", "K", "k", std::nullopt, rounded_volume(c.volume), true, 0.0f};
    EXPECT_EQ(tw::json::write(to_json(app)),
              std::string(R"({"id":"k","name":"K","exe":"k","icon":null,"volume":)") + c.text +
                  R"(,"muted":true,"peak":0.0})");
  }
}

TEST_F(Mixer, AVolumeIsClampedAndATapBuiltBelowFullVolume) {
  struct Case {
    float asked;
    float stored;
    std::optional<float> gain;  // none: no tap
  } cases[] = {{1.7f, 1.0f, std::nullopt},
               {-0.2f, 0.0f, 0.0f},
               {0.995f, 0.995f, std::nullopt},
               {0.9949f, 0.9949f, 0.9949f},
               {0.5f, 0.5f, 0.5f}};
  add(10, 501);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", c.asked));
    EXPECT_EQ(wanted("com.example.Music").volume, c.stored);
    if (c.gain) {
      ASSERT_NE(tap("com.example.Music"), nullptr);
      EXPECT_EQ(tap("com.example.Music")->state->gain(), *c.gain);
    } else {
      EXPECT_EQ(tap("com.example.Music"), nullptr);
    }
  }
}

TEST_F(Mixer, ATapCoversTheAppsProcessesAndPlaysOnTheOutput) {
  add(12, 502);
  add(10, 501);
  ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", 0.4f));
  EXPECT_EQ(audio_->changes(),
            (std::vector<std::string>{"AudioHardwareCreateProcessTap",
                                      "AudioHardwareCreateAggregateDevice",
                                      "AudioDeviceCreateIOProcID", "AudioDeviceStart"}));
  ASSERT_EQ(audio_->taps.size(), 1u);
  const tunewell::core_audio::CATapDescription& made = audio_->taps.begin()->second.description;
  EXPECT_EQ(made.processes, (std::vector<uint32_t>{10, 12}));
  EXPECT_FALSE(made.stereo_mixdown) << "the output's own channels and their layout";
  EXPECT_EQ(made.device_uid, "speakers");
  EXPECT_EQ(made.bundle_ids, std::vector<std::string>{"com.example.Music"});
  EXPECT_EQ(made.name, "Orvane volume: Music");
  EXPECT_TRUE(made.is_private);
  EXPECT_EQ(made.mute_behavior, tunewell::core_audio::CATapMuted);
  ASSERT_EQ(audio_->aggregates.size(), 1u);
  const auto& device = audio_->aggregates.begin()->second;
  const std::string tap_uid = audio_->taps.begin()->second.uid;
  EXPECT_EQ(tw::json::write(device.description),
            R"({"name":"Orvane volume: Music","uid":"so.orvane.tunewell.volume.)" + tap_uid +
                R"(","master":"speakers","private":true,"tapautostart":true,)"
                R"("subdevices":[{"uid":"speakers"}],"taps":[{"uid":")" +
                tap_uid + R"(","drift":true}]})");
  EXPECT_TRUE(device.started);
  EXPECT_EQ(device.client_data, tap("com.example.Music")->state.get());
  EXPECT_EQ(tap("com.example.Music")->process_ids, (std::vector<uint32_t>{10, 12}));
  EXPECT_EQ(tap("com.example.Music")->output_uid, "speakers");
}

TEST_F(Mixer, ALiveTapOnlyChangesItsGainUntilItIsNoLongerNeeded) {
  add(10, 501);
  const std::string music = "com.example.Music";
  ASSERT_TRUE(apply_app_volume(*state_, music, 0.2f));
  const std::size_t built = audio_->changes().size();
  for (float v : {0.6f, 0.35f}) {
    EXPECT_FALSE(lists_on([&] { ASSERT_TRUE(apply_app_volume(*state_, music, v)); }));
    EXPECT_EQ(tap(music)->state->gain(), v);
  }
  EXPECT_FALSE(lists_on([&] { ASSERT_TRUE(apply_app_mute(*state_, music, true)); }));
  EXPECT_EQ(tap(music)->state->gain(), 0.0f);
  EXPECT_FALSE(lists_on([&] { ASSERT_TRUE(apply_app_volume(*state_, music, 1.0f)); }))
      << "muted, the app still needs its tap";
  EXPECT_EQ(tap(music)->state->gain(), 0.0f);
  EXPECT_EQ(audio_->changes().size(), built) << "no rebuild";

  // Unmuted at full volume: the listing runs and the tap goes, in order.
  EXPECT_TRUE(lists_on([&] { ASSERT_TRUE(apply_app_mute(*state_, music, false)); }));
  EXPECT_EQ(tap(music), nullptr);
  const auto changes = audio_->changes();
  EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(built), changes.end()),
            (std::vector<std::string>{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                      "AudioHardwareDestroyAggregateDevice",
                                      "AudioHardwareDestroyProcessTap"}));
  EXPECT_TRUE(audio_->taps.empty());
  EXPECT_TRUE(audio_->aggregates.empty());
}

TEST_F(Mixer, MutingAnAppAtVolumeBelowFullKeepsItsVolumeForTheUnmute) {
  add(10, 501);
  const std::string music = "com.example.Music";
  ASSERT_TRUE(apply_app_volume(*state_, music, 0.3f));
  ASSERT_TRUE(apply_app_mute(*state_, music, true));
  EXPECT_EQ(tap(music)->state->gain(), 0.0f);
  ASSERT_TRUE(apply_app_mute(*state_, music, false));
  EXPECT_EQ(tap(music)->state->gain(), 0.3f);
  EXPECT_EQ(audio_->count("AudioHardwareCreateProcessTap"), 1u);
}

TEST_F(Mixer, AMuteWithoutAudioMakesATapThatTakesTheAppsFirstProcess) {
  const std::string music = "com.example.Music";
  ASSERT_TRUE(apply_app_mute(*state_, music, true));
  EXPECT_TRUE(wanted(music).muted);
  EXPECT_TRUE(state_->watcher_started);
  // No process yet: the tap covers what reports the app's identifier, so
  // the app's first sound is already under it.
  ASSERT_NE(tap(music), nullptr);
  EXPECT_TRUE(tap(music)->process_ids.empty());
  EXPECT_EQ(audio_->taps.begin()->second.description.bundle_ids, std::vector<std::string>{music});

  // The app plays: the same tap covers its process, changed in place.
  add(10, 501);
  volume_watch_cycle(*state_);
  ASSERT_NE(tap(music), nullptr);
  EXPECT_EQ(tap(music)->process_ids, std::vector<uint32_t>{10});
  EXPECT_EQ(audio_->taps.begin()->second.description.processes, std::vector<uint32_t>{10});
  EXPECT_EQ(audio_->count("AudioHardwareCreateProcessTap"), 1u);
  EXPECT_EQ(audio_->count("AudioObjectSetPropertyData tdsc"), 1u);
  EXPECT_EQ(tap(music)->state->gain(), 0.0f);
}

TEST_F(Mixer, ATapTakesTheIdentifiersOfItsAppsProcessesThatNoOtherAppShares) {
  const std::string music = "com.example.Music";
  add(10, 501, true, "music-helper");
  add(11, 502, true, "player");
  add(12, 700, true, "player");  // another app (its own identifier is its key)
  add(13, 501, true, "");
  ASSERT_TRUE(apply_app_volume(*state_, music, 0.5f));
  EXPECT_EQ(audio_->taps.begin()->second.description.bundle_ids,
            (std::vector<std::string>{music, "music-helper"}));
  EXPECT_EQ(tap(music)->bundle_ids, (std::vector<std::string>{music, "music-helper"}));
}

TEST_F(Mixer, TheWatcherRunsAsSoonAsTheLayerAnnouncesAChange) {
  const std::string music = "com.example.Music";
  ASSERT_TRUE(apply_app_volume(*state_, music, 0.5f));  // starts the watcher (period: an hour)
  ASSERT_EQ(audio_->listeners.size(), 2u);
  {
    std::lock_guard lock(state_->mutex);  // the watcher calls the fake under it
    add(10, 501);
    audio_->announce(tunewell::core_audio::kAudioHardwarePropertyProcessObjectList);
  }
  EXPECT_TRUE(tw::test::wait_until([&] {
    std::lock_guard lock(state_->mutex);
    return tap(music) != nullptr && tap(music)->process_ids == std::vector<uint32_t>{10};
  }));
}

// At the app's end the watcher is asleep (its cycle is hours here): the
// stop wakes it, joins it, and no later volume starts another.
TEST_F(Mixer, TheWatcherStopsAtOnceAndForGood) {
  add(10, 501);
  ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", 0.5f));
  ASSERT_EQ(state_->watcher.running(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  stop_volume_watcher(*state_);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_EQ(state_->watcher.running(), 0u);
  state_->watcher_started = false;
  ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", 0.4f));
  EXPECT_EQ(state_->watcher.running(), 0u);
}

TEST_F(Mixer, AFailedListingKeepsTheNewValueAndStartsNoWatcher) {
  add(10, 501);
  struct Case {
    tunewell::core_audio::OSStatus status;
    const char* text;
  } cases[] = {{-50, "listing audio processes failed (OSStatus -50)"},
               {tunewell::core_audio::kAudioHardwareNotRunningError,
                "listing audio processes failed: the PulseAudio sound server is not running"}};
  for (const Case& c : cases) {
    audio_->failing["AudioObjectGetPropertyDataSize"] = c.status;
    auto set = apply_app_volume(*state_, "com.example.Music", 0.4f);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.text);
    EXPECT_EQ(apps_json(), std::string("error: ") + c.text);
  }
  EXPECT_EQ(wanted("com.example.Music").volume, 0.4f);
  EXPECT_FALSE(state_->watcher_started);

  // The next successful reconciliation applies it.
  audio_->failing.clear();
  (void)list_audio_apps(*state_);
  ASSERT_NE(tap("com.example.Music"), nullptr);
  EXPECT_EQ(tap("com.example.Music")->state->gain(), 0.4f);
}

TEST_F(Mixer, AFailedTapRestoresTheWantedStateAndLeavesNothingBehind) {
  add(10, 501);
  struct Case {
    const char* call;  // the call that fails; empty: the tap has no UID
    const char* text;
  } cases[] = {
      {"AudioHardwareCreateProcessTap", "creating the audio tap failed (OSStatus 560947818)"},
      {"", "the audio tap has no UID"},
      {"AudioHardwareCreateAggregateDevice",
       "creating the playback device failed (OSStatus 560947818)"},
      {"AudioDeviceCreateIOProcID",
       "registering the playback callback failed (OSStatus 560947818)"},
      {"AudioDeviceStart", "starting playback failed (OSStatus 560947818)"},
  };
  const std::string music = "com.example.Music";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    audio_->failing.clear();
    audio_->tap_has_uid = *c.call != '\0';
    if (*c.call) audio_->failing[c.call] = tunewell::core_audio::kAudioHardwareBadObjectError;
    state_->watcher_started = false;
    auto set = apply_app_volume(*state_, music, 0.5f);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.text);
    EXPECT_EQ(wanted(music).volume, 1.0f) << "the earlier wanted state";
    EXPECT_TRUE(state_->watcher_started);
    EXPECT_EQ(tap(music), nullptr);
    EXPECT_TRUE(audio_->taps.empty());
    EXPECT_TRUE(audio_->aggregates.empty());
  }
  // A mute that fails restores the earlier volume too.
  audio_->failing = {{"AudioDeviceStart", 1}};
  audio_->tap_has_uid = true;
  state_->volumes[music] = {0.7f, false};
  ASSERT_FALSE(apply_app_mute(*state_, music, true));
  EXPECT_EQ(wanted(music).volume, 0.7f);
  EXPECT_FALSE(wanted(music).muted);
}

TEST_F(Mixer, TapsFollowTheAppsProcessesAndTheOutputDevice) {
  const std::string music = "com.example.Music";
  add(10, 501);
  ASSERT_TRUE(apply_app_volume(*state_, music, 0.5f));
  const uint32_t first = audio_->taps.begin()->first;

  // One more process of the app: the same tap covers both, changed in place.
  add(11, 502);
  volume_watch_cycle(*state_);
  ASSERT_EQ(audio_->taps.size(), 1u);
  EXPECT_EQ(audio_->taps.begin()->first, first);
  EXPECT_EQ(audio_->taps.begin()->second.description.processes, (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(tap(music)->process_ids, (std::vector<uint32_t>{10, 11}));

  // Headphones become the default output: the tap moves there.
  audio_->output = 901;
  volume_watch_cycle(*state_);
  EXPECT_EQ(tap(music)->output_uid, "headphones");
  EXPECT_EQ(*audio_->aggregates.begin()->second.description.find("master"), "headphones");
  EXPECT_EQ(audio_->taps.begin()->second.description.device_uid, "headphones");
  EXPECT_EQ(audio_->aggregates.size(), 1u);

  // No output device: the live tap stays as it is.
  tw::log::Capture log;
  audio_->output = 0;
  add(12, 501);
  volume_watch_cycle(*state_);
  EXPECT_TRUE(log.contains("com.example.Music: volume tap failed: no audio output device"));
  EXPECT_EQ(tap(music)->process_ids, (std::vector<uint32_t>{10, 11}));
  audio_->output = 901;

  // A change of the tap that the layer refuses: the tap is made afresh.
  audio_->failing["AudioObjectSetPropertyData tdsc"] = 7;
  volume_watch_cycle(*state_);
  audio_->failing.clear();
  EXPECT_EQ(tap(music)->process_ids, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(audio_->taps.size(), 1u);
  const uint32_t remade = audio_->taps.begin()->first;

  // The app quits: the tap stays, covering nothing but the app's
  // identifiers, and takes the app's processes again when it plays after a
  // relaunch.
  audio_->processes.clear();
  volume_watch_cycle(*state_);
  ASSERT_NE(tap(music), nullptr);
  EXPECT_TRUE(tap(music)->process_ids.empty());
  EXPECT_EQ(wanted(music).volume, 0.5f);
  add(20, 502);
  volume_watch_cycle(*state_);
  ASSERT_NE(tap(music), nullptr);
  EXPECT_EQ(audio_->taps.begin()->first, remade);
  EXPECT_EQ(tap(music)->process_ids, std::vector<uint32_t>{20});
  EXPECT_EQ(tap(music)->state->gain(), 0.5f);
}

TEST_F(Mixer, OneFailingTapDoesNotHoldUpTheOthers) {
  add(10, 501);
  add(14, 700, true, "org.example.cli");
  ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", 0.5f));
  state_->volumes["org.example.cli"] = {0.25f, false};
  state_->volumes["com.example.Music"] = {0.75f, false};
  audio_->failing["AudioHardwareCreateProcessTap"] = 7;
  tw::log::Capture log;
  volume_watch_cycle(*state_);
  EXPECT_TRUE(
      log.contains("org.example.cli: volume tap failed: creating the audio tap failed "
                   "(OSStatus 7)"));
  EXPECT_EQ(tap("com.example.Music")->state->gain(), 0.75f);
}

TEST_F(Mixer, TheWatcherReportsEachTapAndListsOnlyWhenThereIsWorkToDo) {
  // Nothing wanted: no listing at all.
  add(10, 501);
  volume_watch_cycle(*state_);
  EXPECT_TRUE(audio_->calls.empty());

  ASSERT_TRUE(apply_app_volume(*state_, "com.example.Music", 0.5f));
  auto* tap_state = static_cast<TapState*>(audio_->only_client_data());
  ASSERT_NE(tap_state, nullptr);
  auto io_cycle = [&](float sample) {
    float in[4] = {sample, -sample, 0, 0};
    float out[4];
    tunewell::core_audio::AudioBuffer ib{2, sizeof in, in}, ob{2, sizeof out, out};
    tunewell::core_audio::AudioBufferList il{1, &ib}, ol{1, &ob};
    volume_tap_ioproc(0, nullptr, &il, nullptr, &ol, nullptr, tap_state);
  };
  for (float s : {0.1f, 0.25f, 0.2f}) io_cycle(s);
  {
    tw::log::Capture log;
    volume_watch_cycle(*state_);
    EXPECT_TRUE(
        log.contains("com.example.Music: volume tap: 3 callbacks, input peak 0.2500, "
                     "in 1x2ch, out 1x2ch, gain 0.50, capture permission unknown"));
  }
  EXPECT_EQ(tap_state->callbacks.load(), 0u);
  EXPECT_EQ(tap_state->peak.load(), 0u);

  // With Info off the counters are neither taken nor reset.
  tw::log::Config quiet;
  quiet.level = tw::log::Level::Warn;
  ASSERT_TRUE(tw::log::init(quiet));
  io_cycle(0.5f);
  volume_watch_cycle(*state_);
  EXPECT_EQ(tap_state->callbacks.load(), 1u);
  ASSERT_TRUE(tw::log::init(tw::log::Config{}));
}

}  // namespace
