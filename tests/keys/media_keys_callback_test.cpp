// The tap callback over synthetic events: which keys it swallows, which it
// passes, and what the engine receives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"

namespace tunewell {
namespace {

using namespace tw::platform;

// Shared with the tap, so a test that flips it changes what the callback does with the next press.
std::shared_ptr<std::atomic<bool>> keys_enabled;
// Optional because the channel is only made in SetUp; the tests read it as the engine would.
std::optional<tw::Receiver<EngineCommand>> engine;

// Fills the tap's target once for the whole run. There is no display, so the
// tap itself cannot be made, but the callback serves the test's channel.
class TapTargetEnvironment : public ::testing::Environment {
 public:
  // The trust check answers yes so that the start gets as far as creating the tap. That step
  // fails, as asserted, yet the callback can be called directly from then on because the target is
  // already filled.
  void SetUp() override {
    setenv("DISPLAY", ":none", 1);
    set_trust_check([](bool) { return true; });
    auto [tx, rx] = tw::channel<EngineCommand>();
    engine.emplace(std::move(rx));
    keys_enabled = std::make_shared<std::atomic<bool>>(true);
    tw::Result<void> started = start_media_key_tap(tx, keys_enabled);
    ASSERT_FALSE(started.ok());
    ASSERT_EQ(started.error(), kTapCreateFailedText);
  }
};
// Registered during static initialisation, before the tests run. Googletest takes ownership of the
// environment and deletes it, so nothing here may.
const auto* environment = ::testing::AddGlobalTestEnvironment(new TapTargetEnvironment);

// A message that is neither kind makes std::get throw, which fails the test instead of passing
// unnoticed.
std::string describe(const EngineCommand& command) {
  if (std::holds_alternative<EngineCommand::PlayPauseKey>(command.message)) return "play";
  const auto& skip = std::get<EngineCommand::SkipKey>(command.message);
  return std::string(skip.direction == SkipDirection::Next ? "next" : "prev") +
         (skip.released ? " up" : " down");
}

// Takes what is queued without waiting. That is enough here because the callback runs on the
// test's own thread and has sent its messages by the time it returns.
std::vector<std::string> drain() {
  std::vector<std::string> sent;
  while (auto got = engine->try_recv().value) sent.push_back(describe(*got));
  return sent;
}

enum Verdict { kPass, kSwallow };

// One move of a case: either a key event with the verdict expected for it, or a flip of the
// enabled flag, for which event, want and type are ignored.
struct Step {
  enum Kind { kKey, kEnable, kDisable } kind = kKey;
  KeyEvent event{};
  Verdict want = kSwallow;
  uint32_t type = kEventSystemDefined;  // the type the tap reports
};

Step down(int key, Verdict want, uint64_t flags = 0, int64_t user_data = 0) {
  return {Step::kKey, media_key_event(key, kKeyStateDown, flags, user_data), want};
}
Step up(int key, Verdict want, uint64_t flags = 0, int64_t user_data = 0) {
  return {Step::kKey, media_key_event(key, kKeyStateUp, flags, user_data), want};
}
// For events the tap must let through untouched. The type passed beside the event can differ from
// the one inside it, and the cases try both mismatches.
Step raw(KeyEvent event, uint32_t type = kEventSystemDefined) {
  return {Step::kKey, event, kPass, type};
}
const Step enable{Step::kEnable};
const Step disable{Step::kDisable};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> sent;
};

KeyEvent with(KeyEvent event, int16_t subtype) {
  event.subtype = subtype;
  return event;
}
KeyEvent typed(KeyEvent event, uint32_t type) {
  event.type = type;
  return event;
}

// The callback remembers presses between calls and nothing here resets it, so a case must release
// each key it has the callback track, or the next case starts in the middle of a press. The first
// down decides for the whole press: a key pressed while disabled passes its repeat and its up even
// after enabling, and only the following down is swallowed, which leaves just "next down" and
// "next up" in the channel.
std::vector<Case> cases() {
  std::vector<Case> all = {
      {"tap of next", {down(kKeyNext, kSwallow), up(kKeyNext, kSwallow)}, {"next down", "next up"}},
      {"next held with auto-repeat",
       {down(kKeyNext, kSwallow), down(kKeyNext, kSwallow), down(kKeyNext, kSwallow),
        up(kKeyNext, kSwallow)},
       {"next down", "next down", "next down", "next up"}},
      {"play held with auto-repeat is one play/pause",
       {down(kKeyPlay, kSwallow), down(kKeyPlay, kSwallow), down(kKeyPlay, kSwallow),
        up(kKeyPlay, kSwallow)},
       {"play"}},
      {"fast-forward is next",
       {down(kKeyFast, kSwallow), up(kKeyFast, kSwallow)},
       {"next down", "next up"}},
      {"rewind is previous",
       {down(kKeyRewind, kSwallow), up(kKeyRewind, kSwallow)},
       {"prev down", "prev up"}},
      {"caps lock is no modifier",
       {down(kKeyPrevious, kSwallow, kFlagAlphaShift), up(kKeyPrevious, kSwallow)},
       {"prev down", "prev up"}},
      {"a modifier let go during the press keeps it passing",
       {down(kKeyNext, kPass, kFlagCommand), down(kKeyNext, kPass), up(kKeyNext, kPass)},
       {}},
      {"pressed while disabled, enabled while held: the rest passes, the next press is taken",
       {disable, down(kKeyNext, kPass), enable, down(kKeyNext, kPass), up(kKeyNext, kPass),
        down(kKeyNext, kSwallow), up(kKeyNext, kSwallow)},
       {"next down", "next up"}},
      {"disabled while held: the press stays taken",
       {down(kKeyPrevious, kSwallow), disable, down(kKeyPrevious, kSwallow),
        up(kKeyPrevious, kSwallow), enable},
       {"prev down", "prev down", "prev up"}},
      {"disabled: play passes", {disable, down(kKeyPlay, kPass), up(kKeyPlay, kPass), enable}, {}},
      {"own keys pass whatever the flags and leave the press state alone",
       {down(kKeyNext, kPass, 0, kOwnEventMarker), disable, up(kKeyNext, kPass, 0, kOwnEventMarker),
        enable, down(kKeyPlay, kPass, 0, kOwnEventMarker), down(kKeyNext, kSwallow),
        up(kKeyNext, kSwallow), down(kKeyPlay, kSwallow), up(kKeyPlay, kSwallow)},
       {"next down", "next up", "play"}},
      {"other user data is not the marker",
       {down(kKeyNext, kSwallow, 0, 1), up(kKeyNext, kSwallow, 0, kOwnEventMarker + 1)},
       {"next down", "next up"}},
      {"classes are independent",
       {down(kKeyNext, kSwallow), down(kKeyPrevious, kSwallow), down(kKeyPlay, kSwallow),
        up(kKeyNext, kSwallow), down(kKeyPrevious, kSwallow), up(kKeyPrevious, kSwallow),
        up(kKeyPlay, kSwallow)},
       {"next down", "prev down", "play", "next up", "prev down", "prev up"}},
      {"other events pass",
       {raw(with(media_key_event(kKeyNext, kKeyStateDown), 7)),
        raw(media_key_event(15, kKeyStateDown)), raw(media_key_event(21, kKeyStateDown)),
        raw(typed(media_key_event(kKeyNext, kKeyStateDown), 10)),
        raw(media_key_event(kKeyNext, kKeyStateDown), kEventTapDisabledByTimeout),
        raw(media_key_event(kKeyNext, kKeyStateDown), kEventTapDisabledByUserInput)},
       {}},
  };
  // One case per modifier, each with a repeat: nothing of the press is swallowed and nothing is
  // sent.
  for (auto [name, flag] : {std::pair{"shift", kFlagShift}, std::pair{"control", kFlagControl},
                            std::pair{"option", kFlagOption}, std::pair{"command", kFlagCommand}}) {
    all.push_back(
        {std::string("next with ") + name + " passes whole",
         {down(kKeyNext, kPass, flag), down(kKeyNext, kPass, flag), up(kKeyNext, kPass, flag)},
         {}});
  }
  return all;
}

TEST(MediaKeyTapCallback, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Empties the channel and enables the keys first, so that a case that failed halfway does not
    // spill its messages or its flag into this one.
    drain();
    *keys_enabled = true;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.kind != Step::kKey) {
        *keys_enabled = step.kind == Step::kEnable;
        continue;
      }
      // The callback gets a copy, so the step keeps the original values for the comparison of
      // data1 and flags below.
      KeyEvent event = step.event;
      KeyEvent* answer = media_key_tap_callback(nullptr, step.type, &event, nullptr);
      // A null answer swallows the event; otherwise the answer must be the very pointer that went
      // in, not a replacement.
      EXPECT_EQ(answer == nullptr ? kSwallow : kPass, step.want) << "step " << i;
      if (answer) {
        EXPECT_EQ(answer, &event) << "a passed event goes on as it is, step " << i;
        EXPECT_EQ(event.data1, step.event.data1);
        EXPECT_EQ(event.flags, step.event.flags);
      }
    }
    EXPECT_EQ(drain(), c.sent);
  }
}

// The two clock readings enclose both calls, so an instant taken earlier or filled in later by the
// receiver would fall outside them. The down and the up are each checked.
TEST(MediaKeyTapCallback, SkipKeysCarryTheInstantOfTheEvent) {
  drain();
  *keys_enabled = true;
  auto before = std::chrono::steady_clock::now();
  KeyEvent event = media_key_event(kKeyNext, kKeyStateDown);
  media_key_tap_callback(nullptr, kEventSystemDefined, &event, nullptr);
  event = media_key_event(kKeyNext, kKeyStateUp);
  media_key_tap_callback(nullptr, kEventSystemDefined, &event, nullptr);
  auto after = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    auto got = engine->try_recv();
    ASSERT_TRUE(got.ok());
    auto skip = std::get<EngineCommand::SkipKey>(got.value->message);
    EXPECT_GE(skip.at, before);
    EXPECT_LE(skip.at, after);
  }
}

TEST(MediaKeyTapCallback, LaterStartsAnswerAlreadyStarted) {
  auto [tx, rx] = tw::channel<EngineCommand>();
  tw::Result<void> again = start_media_key_tap(tx, std::make_shared<std::atomic<bool>>(true));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kTapAlreadyStartedText);
  // The first target stays: keys still reach the first channel, not this one.
  drain();
  KeyEvent event = media_key_event(kKeyPlay, kKeyStateDown);
  media_key_tap_callback(nullptr, kEventSystemDefined, &event, nullptr);
  // The up sends nothing for play, but it ends the press; without it the next play down would
  // count as auto-repeat and send nothing.
  event = media_key_event(kKeyPlay, kKeyStateUp);
  media_key_tap_callback(nullptr, kEventSystemDefined, &event, nullptr);
  EXPECT_EQ(drain(), std::vector<std::string>{"play"});
  // The second channel stays empty, which shows that the refused start did not replace the sender.
  EXPECT_FALSE(rx.try_recv().ok());
}

}  // namespace
}  // namespace tunewell
