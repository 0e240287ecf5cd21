// The capture permission against a fake framework loaded by path, with a
// fake privacy-pane opener and a clock the test moves; and the gate inside
// tap building.
#include "platform/audio_macos/capture_permission.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fake_core_audio.hpp"
#include "common/temp_dir.hpp"
#include "platform/audio_macos/audio_state.hpp"
#include "platform/audio_macos/volume_taps.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tunewell::audio;

// The error of a run's first try while the permission is not decided: the prompt has just been
// requested. kRefused is the error once the permission is denied, or once this run has already
// asked.
constexpr const char* kAsked =
    "Orvane Media Controller needs permission to record system audio before it can turn apps "
    "down. Allow it in the macOS prompt, then try again.";
constexpr const char* kRefused =
    "Orvane Media Controller isn't allowed to record system audio, so it can't turn apps down. "
    "In the System Settings page that just opened, turn on Orvane Media Controller under "
    "\"System Audio Recording Only\" (in development: the terminal running it), then try again.";

// The fake framework's controls, reached through the same loaded library.
struct FakeTcc {
  // Loading a path that is already loaded gives the same library again, so these controls change
  // the very state that a CapturePermission with that path reads. The test's order of loading
  // doesn't matter.
  explicit FakeTcc(const char* path) : handle(dlopen(path, RTLD_NOW)) {}
  ~FakeTcc() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F fn(const char* name) const {
    // The cast checks nothing: F has to match the signature that the library exports under this
    // name.
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  // Sets what the permission check answers from now on: 0 is granted, 1 denied, and the other
  // values used here (2 and -1) mean not decided.
  void reset(int answer) const { fn<void (*)(int)>("fake_tcc_reset")(answer); }
  int requests() const { return fn<int (*)()>("fake_tcc_requests")(); }
  std::string service() const { return fn<const char* (*)()>("fake_tcc_service")(); }
  // Plays the user's reply to the prompt. The tests look at the log right after it, so the
  // callback has to run before this returns. It leaves the answer of the permission check as it
  // was.
  void answer(bool granted) const { fn<void (*)(bool)>("fake_tcc_answer")(granted); }
  void* handle;
};

// Gives each test a granted fake framework, an opener script that only records its arguments, and
// a clock that moves when the test changes now_.
class Permission : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    open_ = dir_ / "open";
    // The script adds one line per call to "opened". The stream is a temporary that closes at the
    // end of this statement, so the script is complete on disk before anything runs it.
    std::ofstream(open_) << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "opened").string() << "\n";
    chmod(open_.c_str(), 0755);
    ASSERT_NE(tcc_.handle, nullptr) << dlerror();
    tcc_.reset(0);
  }

  PermissionOptions options(const char* framework = FAKE_TCC) {
    PermissionOptions o;
    o.framework = framework;
    o.open_program = open_.string();
    // Reads now_ through the fixture at each call, so a later change of now_ reaches permissions
    // that already exist. They must not outlive the fixture.
    o.now = [this] { return now_; };
    // The parent stands in as the responsible process, so that the two pids in the logged detail
    // differ and a mix-up would show.
    o.responsible_pid = [](int32_t) { return static_cast<int32_t>(getppid()); };
    return o;
  }

  // Openers run on helper threads and use the script in the temporary directory, so they have to
  // end before the fixture's members, and the directory with them, are destroyed.
  void TearDown() override { tw::helper_threads().join_all(); }

  // How many times the privacy pane was opened, once every started opener
  // has ended.
  std::size_t panes_opened() {
    tw::helper_threads().join_all();
    // If no opener ran, the file doesn't exist, the first getline fails and the count is 0.
    std::ifstream in(dir_ / "opened");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line,
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
      ++lines;
    }
    return lines;
  }

  tw::test::TempDir temp_{"tw-tcc"};
  fs::path dir_, open_;
  FakeTcc tcc_{FAKE_TCC};
  // Starts well after the clock's zero, which leaves room to move the time back as well as
  // forward.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
};

TEST_F(Permission, TheFrameworksAnswerGivesThePermission) {
  struct Case {
    int answer;
    AudioPermission permission;
    const char* text;
  } cases[] = {{0, AudioPermission::Granted, "granted"},
               {1, AudioPermission::Denied, "denied"},
               {2, AudioPermission::NotDecided, "not decided"},
               {-1, AudioPermission::NotDecided, "not decided"}};
  // One object serves all the rows, which shows that the framework is asked afresh each time and
  // its answer isn't kept.
  CapturePermission permission(options());
  for (const Case& c : cases) {
    tcc_.reset(c.answer);
    EXPECT_EQ(permission.audio_capture_permission(), c.permission);
    EXPECT_STREQ(audio_permission_text(c.permission), c.text);
    EXPECT_EQ(tcc_.service(), "kTCCServiceAudioCapture");
  }
}

// Two ways to have no check: a library that can't be loaded and one that loads but lacks the
// function. Unknown must let the command through silently, or volume control would stop wherever
// the check can't be made.
TEST_F(Permission, WithoutTheFrameworkTheCheckIsUnknownAndTheGatePasses) {
  tw::log::Capture log;
  for (const char* framework : {"/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC",
                                "libc.so.6" /* no TCCAccessPreflight */}) {
    CapturePermission permission(options(framework));
    EXPECT_EQ(permission.audio_capture_permission(), AudioPermission::Unknown);
    auto gate = permission.require_capture_permission("com.example.Music");
    ASSERT_TRUE(gate);
    EXPECT_EQ(*gate, AudioPermission::Unknown);
  }
  EXPECT_STREQ(audio_permission_text(AudioPermission::Unknown), "unknown");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(panes_opened(), 0u);
}

TEST_F(Permission, NotDecidedPromptsOnceThenPointsToThePane) {
  tcc_.reset(2);
  CapturePermission permission(options());
  tw::log::Capture log;
  auto first = permission.require_capture_permission("com.example.Music");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kAsked);
  EXPECT_EQ(tcc_.requests(), 1);
  EXPECT_TRUE(log.contains("asking for the system audio recording permission"));
  const std::string detail = fmt::format(
      "com.example.Music: not turning it down: capture permission not decided, checked against "
      "pid {} ({}); this process is pid {} ({})",
      getppid(), process_path(getppid()), getpid(), process_path(getpid()));
  EXPECT_TRUE(log.contains(detail)) << detail;
  EXPECT_EQ(panes_opened(), 0u);

  // The framework still says "not decided", but this run has used its one prompt, so the user is
  // now sent to the settings page.
  auto second = permission.require_capture_permission("com.example.Music");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kRefused);
  EXPECT_EQ(tcc_.requests(), 1) << "asked once per run";
  EXPECT_EQ(panes_opened(), 1u);

  // The prompt's answer: refused opens the pane (at most once a minute).
  tcc_.answer(false);
  EXPECT_TRUE(log.contains("system audio recording permission refused"));
  EXPECT_EQ(panes_opened(), 1u);
  now_ += 61s;
  tcc_.answer(false);
  EXPECT_EQ(panes_opened(), 2u);
  tcc_.answer(true);
  EXPECT_TRUE(log.contains("system audio recording permission granted"));
  EXPECT_EQ(panes_opened(), 2u);

  // A new run asks again.
  CapturePermission next_run(options());
  EXPECT_EQ(next_run.require_capture_permission("com.example.Music").error(), kAsked);
  EXPECT_EQ(tcc_.requests(), 2);
}

// The times from the first opening are 0 s (opens), 10 s (doesn't) and 60 s (opens, so a full
// minute is enough). The last call comes at 55 s, which is 5 s before the latest opening, and
// opens nothing.
TEST_F(Permission, DeniedOpensThePaneAtMostOnceAMinute) {
  tcc_.reset(1);
  CapturePermission permission(options());
  EXPECT_EQ(permission.require_capture_permission("a").error(), kRefused);
  now_ += 10s;
  EXPECT_EQ(permission.require_capture_permission("a").error(), kRefused);
  EXPECT_EQ(panes_opened(), 1u);
  now_ += 50s;  // 60 s after the first
  EXPECT_EQ(permission.require_capture_permission("a").error(), kRefused);
  EXPECT_EQ(panes_opened(), 2u);
  now_ -= 5s;  // a clock that went back: no time can be computed
  // Called directly, without the gate: the limit belongs to the opening itself and holds for every
  // way to it.
  permission.open_screen_capture_settings();
  EXPECT_EQ(panes_opened(), 2u);
  EXPECT_EQ(tcc_.requests(), 0) << "a denied permission is never prompted for";
}

// Not decided, but with no function to prompt with: waiting for a prompt would never end, so the
// first try already opens the pane and gives the refused text.
TEST_F(Permission, AFrameworkWithoutTheRequestCountsAsDenied) {
  // A second library with a state of its own, which tcc_ doesn't control.
  FakeTcc without(FAKE_TCC_WITHOUT_REQUEST);
  without.reset(2);
  CapturePermission permission(options(FAKE_TCC_WITHOUT_REQUEST));
  tw::log::Capture log;
  EXPECT_EQ(permission.require_capture_permission("a").error(), kRefused);
  EXPECT_FALSE(log.contains("asking for"));
  EXPECT_EQ(panes_opened(), 1u);
}

TEST_F(Permission, AMissingOpenerIsReported) {
  tcc_.reset(1);
  PermissionOptions o = options();
  o.open_program = (dir_ / "missing").string();
  CapturePermission permission(o);
  tw::log::Capture log;
  EXPECT_EQ(permission.require_capture_permission("a").error(), kRefused);
  // The opener starts on a thread of its own.
  const std::string warning =
      "opening System Settings failed: No such file or directory (os error 2)";
  // Waits up to 250 * 20 ms = 5 s, and ends as soon as the warning is logged.
  for (int i = 0; i < 250 && !log.contains(warning); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.contains(warning));
}

TEST(ProcessPath, NamesTheProgramOrAQuestionMark) {
  EXPECT_EQ(process_path(getpid()), fs::read_symlink("/proc/self/exe").string());
  // No process has a negative pid, so no path can be found for it.
  EXPECT_EQ(process_path(-5), "?");
}

// Follows one app through the gate: it is asked when a tap has to be built, not when a living tap
// is adjusted or removed. The steps build on each other, so their order matters.
TEST_F(Permission, ARefusedGateFailsTheCommandAfterTheOldTapIsGone) {
  auto audio = std::make_shared<tunewell::testing::FakeCoreAudio>();
  audio->processes[10] = {700, "org.example.cli", true};
  AudioSystem system;
  system.audio = audio;
  system.permission = std::make_shared<CapturePermission>(options());
  // Far longer than the test, so that the cycles called by hand below are the ones that count.
  system.watch_period = std::chrono::hours(1);
  auto state = std::make_shared<AudioState>(std::move(system));

  tcc_.reset(0);
  ASSERT_TRUE(apply_app_volume(*state, "org.example.cli", 0.5f));
  ASSERT_EQ(audio->taps.size(), 1u);

  // A new process is taken in place, with no new tap and no gate.
  tcc_.reset(1);
  audio->processes[11] = {701, "org.example.cli", true};
  volume_watch_cycle(*state);
  EXPECT_EQ(audio->count("AudioHardwareCreateProcessTap"), 1u);
  EXPECT_EQ(state->taps.at("org.example.cli").process_ids, (std::vector<uint32_t>{10, 11}));
  // Full volume needs no tap, so this succeeds and removes the tap even though the permission is
  // denied by now.
  auto set = apply_app_volume(*state, "org.example.cli", 1.0f);  // lists: not needed any more
  ASSERT_TRUE(set);
  ASSERT_TRUE(audio->taps.empty());
  auto refused = apply_app_volume(*state, "org.example.cli", 0.3f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  // A refused command must not leave its 0.3 behind as the wanted volume.
  EXPECT_EQ(wanted_volume(*state, "org.example.cli").volume, 1.0f);
  EXPECT_TRUE(audio->taps.empty());
  EXPECT_TRUE(audio->aggregates.empty());

  // A rebuild is due (another output) while the permission is withdrawn: the
  // refused watcher cycle removes the live tap before the gate.
  tcc_.reset(0);
  ASSERT_TRUE(apply_app_volume(*state, "org.example.cli", 0.3f));
  tcc_.reset(1);
  // The live tap was built for the previous output, so the next cycle has to replace it and meets
  // the gate on the way.
  audio->output = 901;
  tw::log::Capture log;
  volume_watch_cycle(*state);
  EXPECT_TRUE(log.contains(std::string("org.example.cli: volume tap failed: ") + kRefused));
  EXPECT_TRUE(audio->taps.empty());
  EXPECT_TRUE(state->taps.empty());
  // The refused command above opened the pane, and the clock has stood still since, so the
  // watcher's refusal adds none.
  EXPECT_EQ(panes_opened(), 1u) << "once in this minute";
}

}  // namespace
