// The per-app volume mixer against a real PulseAudio daemon: paplay is the
// app, parec records the output's monitor and tells what reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "common/pulse_peers.hpp"
#include "platform/audio_macos/audio_state.hpp"
#include "platform/audio_macos/volume_taps.hpp"
#include "platform/linux/core_audio_pulse.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tunewell::audio;
using tunewell::core_audio::PulseCoreAudio;
using tw::test::Child;
using tw::test::eventually;
using tw::test::PulseServer;
using tw::test::Recorder;

using tw::test::kSineRms;  // the players' sine at amplitude 0.5

// ThreadSanitizer slows every thread many times over: the tests that
// measure what reaches the output in time (gaps, a sound's first 10 ms,
// levels that must hold still) say nothing there, and are left out.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowedDown = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSlowedDown = true;
#else
constexpr bool kSlowedDown = false;
#endif
#else
constexpr bool kSlowedDown = false;
#endif
#define SKIP_WHEN_SLOWED_DOWN() \
  if (kSlowedDown) GTEST_SKIP() << "timing measured under ThreadSanitizer says nothing"

class PulseMixer : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& script = {},
             const std::vector<std::string>& flags = {}) {
    server_ = std::make_unique<PulseServer>(script, flags);
    ASSERT_TRUE(server_->ok()) << server_->error();
    audio_ = std::make_shared<PulseCoreAudio>(server_->options());
    AudioSystem system;
    system.audio = audio_;
    system.permission = std::make_shared<CapturePermission>();
    state_ = std::make_shared<AudioState>(std::move(system));
  }

  void TearDown() override {
    players_.clear();
    if (audio_) audio_->end_all();
    if (state_) {
      // The watcher thread lives on; leave it nothing to do.
      std::lock_guard lock(state_->mutex);
      state_->volumes.clear();
      state_->taps.clear();
    }
    server_.reset();
  }

  Child& play(const std::string& name = "paplay", const std::string& file = "") {
    std::vector<std::string> argv = {"paplay", "--client-name=" + name,
                                     file.empty() ? server_->sine("sine") : file};
    players_.push_back(std::make_unique<Child>(argv));
    return *players_.back();
  }

  // The app list once it holds `id` (with the given peak), else the last one.
  std::vector<AudioApp> listed(const std::string& id, float peak = 1.0f) {
    std::vector<AudioApp> apps;
    eventually([&] {
      auto got = list_audio_apps(*state_);
      if (got) apps = *got;
      return std::any_of(apps.begin(), apps.end(),
                         [&](const AudioApp& app) { return app.id == id && app.peak == peak; });
    });
    return apps;
  }

  bool has_tap_sink(const std::string& label) {
    auto sinks = server_->sink_descriptions();
    return std::find(sinks.begin(), sinks.end(), "Orvane volume: " + label) != sinks.end();
  }
  bool no_tap_sinks() {
    auto sinks = server_->sink_descriptions();
    return std::none_of(sinks.begin(), sinks.end(), [](const std::string& description) {
      return description.rfind("Orvane volume", 0) == 0;
    });
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<PulseCoreAudio> audio_;
  std::shared_ptr<AudioState> state_;
  std::vector<std::unique_ptr<Child>> players_;
};

// The output's level settles at `ratio` of `reference` (within 5 %): two
// windows of 200 ms in a row. Changes take a moment to reach a null sink's
// monitor, so the level is polled.
::testing::AssertionResult settles_at(Recorder& recorder, double ratio,
                                      double reference = kSineRms) {
  const double tolerance = 0.05 * std::max(ratio, 0.02);
  double last = 0;
  int in_a_row = 0;
  const bool settled = eventually(
      [&] {
        last = recorder.level(200ms) / reference;
        in_a_row = std::abs(last - ratio) <= tolerance ? in_a_row + 1 : 0;
        return in_a_row == 2;
      },
      kSlowedDown ? 30s : 10s);
  if (!settled) {
    return ::testing::AssertionFailure()
           << "the level stays at " << last << " of " << reference << ", not " << ratio;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(PulseMixer, TurnsAnAppDownMutesItAndGivesItBack) {
  start();
  play();
  auto apps = listed("paplay");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(tw::json::write(to_json(apps[0])),
            R"({"id":"paplay","name":"paplay","exe":"paplay","icon":null,"volume":1.0,)"
            R"("muted":false,"peak":1.0})");
  Recorder out("out.monitor");
  EXPECT_TRUE(settles_at(out, 1.0));

  ASSERT_TRUE(apply_app_volume(*state_, "paplay", 0.5f)) << "turning it down";
  EXPECT_TRUE(has_tap_sink("paplay"));
  EXPECT_EQ(server_->sinks_of("paplay").at(0).rfind("tunewell_volume.", 0), 0u)
      << "the app's stream is on the tap";
  EXPECT_TRUE(settles_at(out, 0.5));
  EXPECT_EQ(tw::json::write(to_json(listed("paplay").at(0))),
            R"({"id":"paplay","name":"paplay","exe":"paplay","icon":null,"volume":0.5,)"
            R"("muted":false,"peak":1.0})");

  ASSERT_TRUE(apply_app_mute(*state_, "paplay", true));
  EXPECT_TRUE(settles_at(out, 0.0)) << "muted";
  ASSERT_TRUE(apply_app_mute(*state_, "paplay", false));
  EXPECT_TRUE(settles_at(out, 0.5));

  ASSERT_TRUE(apply_app_volume(*state_, "paplay", 1.0f));
  EXPECT_TRUE(no_tap_sinks()) << "full volume needs no tap";
  EXPECT_EQ(server_->sinks_of("paplay"), std::vector<std::string>{"out"}) << "back on the output";
  EXPECT_TRUE(settles_at(out, 1.0));
}

// Both channels of interleaved samples, each a tone of its own, at
// amplitude `amplitude` for `seconds`; silent where the frequency is 0.
std::vector<float> tones(const std::vector<double>& frequencies, double seconds,
                         double amplitude = 0.3) {
  const std::size_t channels = frequencies.size();
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      samples[f * channels + c] = static_cast<float>(
          amplitude * std::sin(2 * M_PI * frequencies[c] * static_cast<double>(f) / 48000.0));
    }
  }
  return samples;
}

// With a 5.1 output each output channel carries through a tap what it
// carries without one, at the app's volume: a 5.1 app keeps its six
// channels (its LFE included) and a stereo app's right channel stays off
// the subwoofer.
TEST_F(PulseMixer, ATapKeepsTheOutputsChannelLayout) {
  SKIP_WHEN_SLOWED_DOWN();
  const std::string layout = "front-left,front-right,front-center,lfe,rear-left,rear-right";
  start(
      {"load-module module-null-sink sink_name=surround sink_properties=device.description="
       "Surround rate=48000 format=float32le channels=6 channel_map=" +
           layout,
       "set-default-sink surround"});
  const std::vector<double> six = {400, 600, 800, 100, 1000, 1200};
  const std::vector<double> two = {997, 2500};
  const std::string six_file = server_->folder() + "/six.wav";
  const std::string two_file = server_->folder() + "/two.wav";
  tw::test::write_wav(six_file, tones(six, 60), 6);
  tw::test::write_wav(two_file, tones(two, 60), 2);
  players_.push_back(std::make_unique<Child>(std::vector<std::string>{
      "paplay", "--client-name=six", "--channel-map=" + layout, six_file}));
  play("two", two_file);
  listed("six");
  listed("two");
  Recorder out("surround.monitor", 6, layout);
  std::vector<double> frequencies = six;
  frequencies.insert(frequencies.end(), two.begin(), two.end());
  // Each output channel's amplitude of each tone, over 200 ms.
  auto matrix = [&] {
    const std::vector<float> samples = out.next(200ms);
    std::vector<std::vector<double>> m(6);
    for (std::size_t c = 0; c < 6; ++c) {
      for (double f : frequencies) m[c].push_back(tw::test::tone(samples, f, c, 6));
    }
    return m;
  };
  auto text = [&](const std::vector<std::vector<double>>& m) {
    std::string t;
    for (std::size_t c = 0; c < 6; ++c) {
      t += "\n  channel " + std::to_string(c) + ":";
      for (std::size_t k = 0; k < frequencies.size(); ++k) {
        t += " " + std::to_string(static_cast<int>(frequencies[k])) + "Hz " +
             std::to_string(m[c][k]).substr(0, 5);
      }
    }
    return t;
  };
  auto close_to = [&](const std::vector<std::vector<double>>& a,
                      const std::vector<std::vector<double>>& b, double scale) {
    for (std::size_t c = 0; c < 6; ++c) {
      for (std::size_t k = 0; k < frequencies.size(); ++k) {
        if (std::abs(a[c][k] - scale * b[c][k]) > 0.01 + 0.05 * scale * b[c][k]) return false;
      }
    }
    return true;
  };
  std::vector<std::vector<double>> direct = matrix(), previous;
  ASSERT_TRUE(eventually([&] {
    previous = direct;
    direct = matrix();
    return direct[3][3] > 0.2 && close_to(direct, previous, 1.0);
  })) << "both apps play, steadily:"
      << text(direct);
  ASSERT_LT(direct[3][7], 0.01) << "the output itself keeps the right channel off the LFE";

  ASSERT_TRUE(apply_app_volume(*state_, "six", 0.5f));
  ASSERT_TRUE(apply_app_volume(*state_, "two", 0.5f));
  std::vector<std::vector<double>> tapped;
  EXPECT_TRUE(eventually([&] { return close_to(tapped = matrix(), direct, 0.5); }))
      << "through the taps:" << text(tapped) << "\nwithout:" << text(direct);
}

// A continuous tone on the left channel, recorded at the output while the
// app is turned down (a tap made), turned further down (its gain), joined
// by another process of its own (the tap changed) and set back to full
// volume (the tap removed). A tap that is made or removed leaves at most
// the delay of its path, and a change of the app's processes none; the
// bound is kept above what a busy machine adds (dropouts of a few ms), but
// well under the silence of a tap whose path is built after the streams
// leave the output, or that is built anew for each new process of the app
// (75 ms and more). The longest gaps are printed.
TEST_F(PulseMixer, MakingChangingAndRemovingATapLeavesNoGap) {
  SKIP_WHEN_SLOWED_DOWN();
  start();
  const std::string left = server_->folder() + "/left.wav";
  const std::string right = server_->folder() + "/right.wav";
  tw::test::write_wav(left, tones({997, 0}, 120, 0.5), 2);
  tw::test::write_wav(right, tones({0, 2500}, 0.5, 0.5), 2);
  play("app", left);
  listed("app");
  Recorder out("out.monitor");
  out.next(500ms);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"making the tap", [&] { ASSERT_TRUE(apply_app_volume(*state_, "app", 0.5f)); }},
      {"changing its gain", [&] { ASSERT_TRUE(apply_app_volume(*state_, "app", 0.3f)); }},
      {"another process of the app comes and goes",
       [&] {
         Child& other = play("app", right);
         eventually([&] { return !other.running(); });
       }},
      {"removing the tap", [&] { ASSERT_TRUE(apply_app_volume(*state_, "app", 1.0f)); }},
  };
  // A busy machine drops a block now and then, on any path: a round of the
  // four steps is tried up to three times, and one round must stay under
  // the bound at every step (a tap that leaves its gap every time fails
  // them all).
  int worst = 0;
  std::string rounds;
  bool clean = false;
  for (int round = 0; round < 3 && !clean; ++round) {
    clean = true;
    for (const Step& step : steps) {
      const std::size_t mark = out.mark();
      step.run();
      out.next(700ms);
      // Silence is below a third of the lowest level the tone has here.
      const int gap = tw::test::longest_gap(out.since(mark), 0, 2, 0.3 * 0.3 * kSineRms);
      std::printf("%s: longest gap %d ms\n", step.what, gap);
      rounds += std::string(" ") + step.what + " " + std::to_string(gap) + " ms;";
      clean = clean && gap <= 50;
      if (round == 0) worst = std::max(worst, gap);
    }
    rounds += "\n";
  }
  EXPECT_TRUE(clean) << "the longest gaps, round by round:\n" << rounds;
  RecordProperty("longest_gap_ms", worst);
  EXPECT_EQ(server_->sinks_of("app"), std::vector<std::string>{"out"});
}

// Short sounds of an app set to half, each a new process: every one plays
// at half from its first 10 ms on (none escapes while a listing is due; the
// tap takes each as the server announces it, mostly before it plays: how
// many play at half already in their first 10 ms is printed).
TEST_F(PulseMixer, EveryNewSoundOfATurnedDownAppPlaysAtItsSettingFromTheStart) {
  SKIP_WHEN_SLOWED_DOWN();
  start();
  const std::string beep = server_->folder() + "/beep.wav";
  tw::test::write_wav(beep, tones({997, 997}, 0.3, 0.5), 2);
  ASSERT_TRUE(apply_app_volume(*state_, "beep", 0.5f)) << "set before the app plays";
  Recorder out("out.monitor");
  out.next(200ms);
  constexpr int kSounds = 20;
  // One batch of sounds: how many were heard, at half after their first
  // 10 ms, and at half in them already.
  struct Batch {
    int sounds = 0, at_half = 0, from_start = 0;
    std::string seen;
  };
  auto batch = [&] {
    const std::size_t mark = out.mark();
    for (int i = 0; i < kSounds; ++i) {
      Child& sound = play("beep", beep);
      eventually([&] { return !sound.running(); });
      std::this_thread::sleep_for(150ms);
    }
    out.next(300ms);
    const std::vector<float> samples = out.since(mark);
    // The sounds: runs of 1 ms windows above a tenth of the level at half.
    constexpr std::size_t kWindow = 96;  // 1 ms, stereo
    std::vector<double> windows;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
      windows.push_back(
          tw::test::rms(std::vector<float>(samples.begin() + static_cast<long>(at),
                                           samples.begin() + static_cast<long>(at + kWindow))));
    }
    Batch b;
    for (std::size_t w = 0; w < windows.size();) {
      if (windows[w] < 0.05 * kSineRms) {
        ++w;
        continue;
      }
      // A sound ends after 60 ms below the threshold (a dropout of a busy
      // machine, or the move of a sound that began on the output, does not
      // split it).
      std::size_t end = w, quiet = 0;
      for (std::size_t i = w; i < windows.size() && quiet < 60; ++i) {
        quiet = windows[i] < 0.05 * kSineRms ? quiet + 1 : 0;
        if (quiet == 0) end = i + 1;
      }
      if (end - w >= 100) {
        ++b.sounds;
        auto level = [&](std::size_t from, std::size_t to) {
          double sum = 0;
          for (std::size_t i = from; i < to; ++i) sum += windows[i] * windows[i];
          return std::sqrt(sum / static_cast<double>(to - from)) / kSineRms;
        };
        // After the first 10 ms: the median level of its 1 ms windows (a
        // dropout of a busy machine is no level).
        std::vector<double> rest(windows.begin() + static_cast<long>(w + 11),
                                 windows.begin() + static_cast<long>(end - 1));
        std::nth_element(rest.begin(), rest.begin() + static_cast<long>(rest.size() / 2),
                         rest.end());
        const double first = level(w + 1, w + 11), after = rest[rest.size() / 2] / kSineRms;
        b.at_half += std::abs(after - 0.5) <= 0.05;
        b.from_start += std::abs(first - 0.5) <= 0.1;
        b.seen +=
            " " + std::to_string(first).substr(0, 4) + "/" + std::to_string(after).substr(0, 4);
      }
      w = end;
    }
    std::printf(
        "short sounds at half after their first 10 ms: %d of %d; already in their first 10 ms: "
        "%d (levels in the first 10 ms/after:%s)\n",
        b.at_half, b.sounds, b.from_start, b.seen.c_str());
    return b;
  };
  // A busy machine drops a block now and then: a second batch is played
  // when the first falls short (an app whose new sounds escape their tap
  // fails both).
  Batch b = batch();
  if (b.sounds != kSounds || b.at_half != kSounds) b = batch();
  RecordProperty("at_half_from_the_start", b.from_start);
  EXPECT_EQ(b.sounds, kSounds) << b.seen;
  EXPECT_EQ(b.at_half, kSounds) << "levels (first 10 ms/after):" << b.seen;
}

// A stream of a turned-down app moved by hand to another output plays
// there at the app's setting: the tap follows it.
TEST_F(PulseMixer, AStreamMovedByHandKeepsItsSetting) {
  start(
      {"load-module module-null-sink sink_name=out2 sink_properties=device.description=Out2"
       " rate=48000 format=float32le channels=2"});
  play("app");
  listed("app");
  ASSERT_TRUE(apply_app_volume(*state_, "app", 0.5f));
  Recorder out("out.monitor"), out2("out2.monitor");
  EXPECT_TRUE(settles_at(out, 0.5));
  // PipeWire's session manager may put a moved stream back where it was
  // linked: moved again until it leaves the tap.
  const std::vector<std::string> on_tap = server_->sinks_of("app");
  ASSERT_TRUE(eventually([&] {
    if (server_->sinks_of("app") == on_tap) {
      (void)server_->pactl({"move-sink-input", server_->input_of("app"), "out2"});
    }
    return server_->sinks_of("app") != on_tap;
  })) << "moved by hand";
  EXPECT_TRUE(settles_at(out2, 0.5)) << "at the app's setting on the other output";
  EXPECT_TRUE(settles_at(out, 0.0)) << "and nothing of it left on the first";
  EXPECT_EQ(listed("app").at(0).volume, 0.5f) << "the panel shows what is true";

  // Set back to full volume, it stays where it was moved.
  ASSERT_TRUE(apply_app_volume(*state_, "app", 1.0f));
  EXPECT_EQ(server_->sinks_of("app"), std::vector<std::string>{"out2"});
  EXPECT_TRUE(settles_at(out2, 1.0));
}

TEST_F(PulseMixer, TheWatcherFollowsTheAppAndTheOutput) {
  start(
      {"load-module module-null-sink sink_name=out2 sink_properties=device.description=Out2"
       " rate=48000 format=float32le channels=2"});
  Child& first = play();
  listed("paplay");
  ASSERT_TRUE(apply_app_volume(*state_, "paplay", 0.5f));
  Recorder out("out.monitor");
  EXPECT_TRUE(settles_at(out, 0.5));

  // The default output changes: within a cycle the tap plays on the new one.
  ASSERT_TRUE(server_->set_default_sink("out2")) << "the server takes out2 as the default";
  Recorder out2("out2.monitor");
  EXPECT_TRUE(settles_at(out2, 0.5));
  // (Recorders that follow no device of their own move with the default.)
  Recorder old_output("out.monitor");
  EXPECT_TRUE(settles_at(old_output, 0.0)) << "nothing left on the old output";

  // The app quits: it keeps its wanted volume and is turned down again when
  // it plays after a relaunch.
  first.stop();
  play();
  EXPECT_TRUE(eventually([&] { return has_tap_sink("paplay"); }, 8s));
  EXPECT_TRUE(settles_at(out2, 0.5));
}

// Two pacat players get the same raw audio at the same moment through
// their standard input: half a second of silence, then a tone, on the left
// channel for one and on the right for the other. When the left one is
// tapped, its tone reaches the output later by what the tap adds; runs
// without a tap give the players' own skew.
TEST_F(PulseMixer, TheDelayATapAdds) {
  SKIP_WHEN_SLOWED_DOWN();
  start();
  constexpr std::size_t kRate = 48000;
  auto block = [&](std::size_t channel) {
    std::vector<float> samples(kRate * 2, 0.0f);  // one second, stereo
    for (std::size_t f = kRate / 2; f < kRate; ++f) {
      samples[f * 2 + channel] = 0.5f * static_cast<float>(std::sin(f * 2 * M_PI * 440 / kRate));
    }
    return samples;
  };
  const std::vector<float> left = block(0), right = block(1);
  auto onset = [](const std::vector<float>& samples, std::size_t channel) -> std::optional<double> {
    for (std::size_t i = channel; i < samples.size(); i += 2) {
      if (std::abs(samples[i]) > 0.1f) return static_cast<double>(i / 2) * 1000.0 / kRate;
    }
    return std::nullopt;
  };
  auto player = [](const std::string& name, int fds[2]) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Child child({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                 "--channels=2", "--latency-msec=10", "--client-name=" + name},
                -1, nullptr, fds[0]);
    close(fds[0]);
    return child;
  };
  // The onsets of the left and the right tone after the audio was given.
  auto onsets = [&](bool tapped) -> std::optional<std::pair<double, double>> {
    Recorder out("out.monitor");
    out.next(200ms);
    int a[2], b[2];
    Child tap_side = player("left", a), direct = player("right", b);
    std::vector<float> samples;
    const bool ready = eventually([&] {
      std::lock_guard lock(state_->mutex);
      auto listing = list_audio_processes(*state_);
      return listing && listing->size() == 2;
    });
    if (ready && (!tapped || apply_app_volume(*state_, "left", 0.9f))) {
      // Each player takes its audio as it plays it: one writer each.
      auto feed = [](int fd, const std::vector<float>& audio) {
        return std::thread([fd, &audio] {
          (void)!write(fd, audio.data(), audio.size() * sizeof(float));
          close(fd);
        });
      };
      std::thread feed_a = feed(a[1], left), feed_b = feed(b[1], right);
      samples = out.next(2000ms);
      feed_a.join();
      feed_b.join();
    } else {
      close(a[1]);
      close(b[1]);
    }
    if (tapped) (void)apply_app_volume(*state_, "left", 1.0f);
    const auto l = onset(samples, 0), r = onset(samples, 1);
    if (!l || !r) return std::nullopt;
    return std::make_pair(*l, *r);
  };
  std::vector<double> direct, through_tap;  // onsets in ms
  for (int run = 0; run < 4; ++run) {
    for (bool tapped : {false, true}) {
      auto seen = onsets(tapped);
      ASSERT_TRUE(seen) << "both tones reach the output (tapped " << tapped << ")";
      (tapped ? through_tap : direct).push_back(seen->first);
      direct.push_back(seen->second);
    }
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf(
      "added delay through a tap: %.1f ms (median onset through the tap %.1f ms, %.1f to "
      "%.1f; direct %.1f ms, %.1f to %.1f)\n",
      median(through_tap) - median(direct), median(through_tap),
      *std::min_element(through_tap.begin(), through_tap.end()),
      *std::max_element(through_tap.begin(), through_tap.end()), median(direct),
      *std::min_element(direct.begin(), direct.end()),
      *std::max_element(direct.begin(), direct.end()));
  RecordProperty("added_delay_ms", std::to_string(median(through_tap) - median(direct)));
  // The tap aims at 60 ms and drops blocks past 200 ms queued: more than
  // that is a delay that grows, not a busy machine.
  EXPECT_LT(median(through_tap) - median(direct), 200.0);
}

// A seeded random sequence of volume and mute changes over two apps that
// play at once, one a 440 Hz and the other a 1 kHz sine: after each change
// both tones are measured apart at the output, and a step where either
// does not settle at its app's wanted level counts as mis-applied.
TEST_F(PulseMixer, ARandomSequenceOverTwoAppsReachesTheOutputAsWanted) {
  start();
  constexpr int kSteps = 30;
  constexpr unsigned kSeed = 1317;
  struct App {
    std::string key;
    double frequency;
    float volume = 1.0f;
    bool muted = false;
  };
  std::vector<App> apps = {{"alpha", 440}, {"beta", 1000}};
  for (const App& app : apps) {
    play(app.key, server_->sine(app.key, 0.5, 240, static_cast<int>(app.frequency)));
    listed(app.key);
  }
  Recorder out("out.monitor");
  // The amplitude of one tone on the left channel over 200 ms (a whole
  // number of periods of both), as a share of the players' 0.5.
  auto tone = [](const std::vector<float>& samples, double frequency) {
    double re = 0, im = 0;
    const std::size_t frames = samples.size() / 2;
    for (std::size_t f = 0; f < frames; ++f) {
      const double phase = 2 * M_PI * frequency * static_cast<double>(f) / 48000.0;
      re += samples[f * 2] * std::cos(phase);
      im += samples[f * 2] * std::sin(phase);
    }
    return frames == 0 ? 0.0 : 2 * std::hypot(re, im) / static_cast<double>(frames) / 0.5;
  };
  auto settled = [&](std::string& seen) {
    int in_a_row = 0;
    return eventually(
        [&] {
          const std::vector<float> samples = out.next(200ms);
          bool all = true;
          seen.clear();
          for (const App& app : apps) {
            const double wanted = app.muted ? 0.0 : app.volume;
            const double got = tone(samples, app.frequency);
            all = all && std::abs(got - wanted) <= 0.05 * std::max(wanted, 0.02);
            seen +=
                app.key + " " + std::to_string(got) + " (wanted " + std::to_string(wanted) + ") ";
          }
          in_a_row = all ? in_a_row + 1 : 0;
          return in_a_row == 2;
        },
        10s);
  };

  std::mt19937 random(kSeed);
  const float volumes[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 1.0f};
  int misapplied = 0;
  for (int step = 0; step < kSteps; ++step) {
    App& app = apps[random() % apps.size()];
    if (random() % 3 == 0) {
      app.muted = !app.muted;
      ASSERT_TRUE(apply_app_mute(*state_, app.key, app.muted)) << "step " << step;
    } else {
      app.volume = volumes[random() % std::size(volumes)];
      ASSERT_TRUE(apply_app_volume(*state_, app.key, app.volume)) << "step " << step;
    }
    std::string seen;
    if (!settled(seen)) {
      ++misapplied;
      ADD_FAILURE() << "step " << step << ": " << seen;
    }
  }
  std::printf("random sequence (seed %u): %d of %d steps mis-applied\n", kSeed, misapplied, kSteps);
  RecordProperty("misapplied", misapplied);
}

TEST_F(PulseMixer, OneTapCoversEveryStreamOfAnApp) {
  start();
  // Two tones apart in pitch: the level of their sum does not depend on
  // their phases.
  play("player");
  play("player", server_->sine("high", 0.5, 60, 660));
  auto apps = listed("player");
  ASSERT_EQ(apps.size(), 1u) << "listed once";
  Recorder out("out.monitor");
  double both = 0;
  ASSERT_TRUE(eventually([&] {
    const double before = both;
    both = out.level(300ms);
    return both > 0.1 && std::abs(both - before) < 0.01 * both;
  })) << "the two players' sum settles";
  ASSERT_TRUE(apply_app_volume(*state_, "player", 0.25f));
  EXPECT_EQ(server_->sinks_of("player").size(), 2u);
  for (const std::string& sink : server_->sinks_of("player")) {
    EXPECT_EQ(sink.rfind("tunewell_volume.", 0), 0u) << sink;
  }
  EXPECT_TRUE(settles_at(out, 0.25, both));
}

TEST_F(PulseMixer, EndingRemovesEveryTapAndGivesTheStreamsBack) {
  start();
  play("one");
  play("two");
  listed("one");
  listed("two");
  ASSERT_TRUE(apply_app_volume(*state_, "one", 0.5f));
  ASSERT_TRUE(apply_app_mute(*state_, "two", true));
  EXPECT_EQ(server_->sink_descriptions().size(), 3u);
  audio_->end_all();
  EXPECT_TRUE(no_tap_sinks());
  EXPECT_EQ(server_->sinks_of("one"), std::vector<std::string>{"out"});
  EXPECT_EQ(server_->sinks_of("two"), std::vector<std::string>{"out"});
}

TEST_F(PulseMixer, ALabelOfAnyTextNamesTheTap) {
  start();
  const std::string name = R"(it's "quoted" \ back)";
  play(name);
  listed(name);
  ASSERT_TRUE(apply_app_volume(*state_, name, 0.5f));
  // PipeWire's server takes no escaped quote mark: typographic ones there.
  EXPECT_TRUE(
      has_tap_sink(tw::test::on_pipewire() ? "it\u2019s \u201dquoted\u201d \\ back" : name));
}

TEST_F(PulseMixer, FailedCallsAnswerTheirStatus) {
  // A server that loads no modules once started cannot make a tap.
  if (tw::test::on_pipewire()) GTEST_SKIP() << "PipeWire's server always loads modules";
  start({}, {"--disallow-module-loading"});
  play();
  listed("paplay");
  tw::log::Capture log;
  auto made = apply_app_volume(*state_, "paplay", 0.5f);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "starting playback failed (OSStatus 14)");  // PA_ERR_MODINITFAILED
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(wanted_volume(*state_, "paplay").volume, 1.0f) << "the wanted state is restored";
    EXPECT_TRUE(state_->taps.empty());
  }
  EXPECT_EQ(server_->sinks_of("paplay"), std::vector<std::string>{"out"});

  // No server at all, once the layer has seen its connection go.
  server_->stop_daemon();
  std::optional<tw::Result<std::vector<AudioApp>>> apps;
  ASSERT_TRUE(eventually([&] {
    apps.emplace(list_audio_apps(*state_));
    return !*apps;
  }));
  EXPECT_EQ(apps->error(),
            "listing audio processes failed: the PulseAudio sound server is not running");
  auto volume = apply_app_volume(*state_, "paplay", 0.5f);
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error(), apps->error());
}

// An app that plays on while it is turned down step by step, its tap made
// and removed again and again (the server pauses a stream it moves for a
// moment), is listed as playing in every list taken meanwhile: the mixer's
// row under the user's hand never goes.
TEST_F(PulseMixer, AnAppIsListedAsPlayingWhileItIsTurned) {
  start();
  play();
  listed("paplay");
  std::atomic<bool> done{false};
  int lists = 0, left_out = 0;
  std::thread lister([&] {
    while (!done) {
      auto apps = list_audio_apps(*state_);
      ++lists;
      if (!apps || std::none_of(apps->begin(), apps->end(), [](const AudioApp& app) {
            return app.id == "paplay" && app.peak == 1.0f;
          })) {
        ++left_out;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int round = 0; round < 6; ++round) {
    for (int percent = 99; percent >= 50; --percent) {
      ASSERT_TRUE(apply_app_volume(*state_, "paplay", static_cast<float>(percent) / 100.0f));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(apply_app_volume(*state_, "paplay", 1.0f));
    std::this_thread::sleep_for(300ms);
  }
  done = true;
  lister.join();
  EXPECT_EQ(left_out, 0) << "lists without paplay playing, of " << lists;
}

}  // namespace
