// The start of the tap, from an empty target: the permission comes first, the
// target is taken once and kept when the tap cannot be made, and a handled key
// is swallowed even when the engine is gone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"

namespace tunewell {
namespace {

using namespace tw::platform;

bool trusted = false;

KeyEvent* feed(KeyEvent event) {
  static KeyEvent slot;
  slot = event;
  return media_key_tap_callback(nullptr, kEventSystemDefined, &slot, nullptr);
}

// One process-wide story: the target can be filled only once per process.
TEST(MediaKeyTapStart, FromNoPermissionToAlreadyStarted) {
  setenv("DISPLAY", ":none", 1);
  set_trust_check([](bool prompt) {
    EXPECT_FALSE(prompt) << "the start never prompts";
    return trusted;
  });
  auto flags = std::make_shared<std::atomic<bool>>(true);

  // Before any start every key passes.
  EXPECT_NE(feed(media_key_event(kKeyNext, kKeyStateDown)), nullptr);
  EXPECT_NE(feed(media_key_event(kKeyNext, kKeyStateUp)), nullptr);

  {
    auto [tx, rx] = tw::channel<EngineCommand>();
    tw::Result<void> started = start_media_key_tap(tx, flags);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), kAccessibilityMissingText);
    EXPECT_NE(feed(media_key_event(kKeyNext, kKeyStateDown)), nullptr) << "still no target";
    EXPECT_NE(feed(media_key_event(kKeyNext, kKeyStateUp)), nullptr);
    EXPECT_FALSE(rx.try_recv().ok());
  }

  trusted = true;
  {
    auto [tx, rx] = tw::channel<EngineCommand>();
    tw::Result<void> started = start_media_key_tap(tx, flags);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), kTapCreateFailedText) << "there is no display to tap";
    // rx goes away here: the engine has stopped.
  }
  EXPECT_EQ(feed(media_key_event(kKeyNext, kKeyStateDown)), nullptr)
      << "a handled key is swallowed though the engine is gone";
  EXPECT_EQ(feed(media_key_event(kKeyNext, kKeyStateUp)), nullptr);

  auto [tx, rx] = tw::channel<EngineCommand>();
  tw::Result<void> again = start_media_key_tap(tx, flags);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kTapAlreadyStartedText);

  trusted = false;
  again = start_media_key_tap(tx, flags);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kAccessibilityMissingText) << "the permission is checked first";
}

}  // namespace
}  // namespace tunewell
