/*
 * Checks the arithmetic that places the mixer panel next to a tray icon, the short time in which a
 * click must not reopen it, and the pixels of two built-in glyphs. The frame tests are tables: a
 * row gives the icon, the content height and the monitors, and the expected values are mostly left
 * as sums so that gap, margin and scale stay readable. The panel is 340 points wide, with a gap of
 * 4 and a margin of 12, and these are multiplied by the monitor's scale before they meet physical
 * pixels.
 */
#include "mixer.hpp"

#include <gtest/gtest.h>

#include "glyphs.hpp"
#include "lib.hpp"

namespace {

using tw::shell::Monitor;
using tw::shell::PhysicalRect;

Monitor monitor(int x, int y, unsigned w, unsigned h, double scale) {
  return Monitor{"m", {x, y}, {w, h}, scale, std::nullopt};
}

// The first row in numbers: the icon's centre is 2300 + 22 = 2322, so a centred panel of 680
// pixels would end at 2662. The right limit is 2560 - 24 = 2536, which moves x to 2536 - 680 =
// 1856. y is the icon's bottom plus the gap, 48 + 8 = 56.
TEST(MixerFrame, PlacesThePanelUnderTheIcon) {
  struct Case {
    const char* what;
    PhysicalRect icon;
    // In points, unlike the icon: 300 becomes a height of 600 at scale 2.
    double content;
    std::vector<Monitor> monitors;
    double x, y, width, height, scale;
  } cases[] = {
      {"top right of a 2560-pixel monitor at scale 2: right margin of 12 points",
       {{2300, 0}, {44, 48}},
       300,
       {monitor(0, 0, 2560, 1600, 2)},
       1856,
       56,
       680,
       600,
       2},
      {"near the middle: centred under the icon",
       {{1200, 0}, {44, 48}},
       300,
       {monitor(0, 0, 2560, 1600, 2)},
       1222 - 340,
       56,
       680,
       600,
       2},
      {"a tall page on a short monitor: 12 points stay below",
       {{600, 0}, {24, 24}},
       2000,
       {monitor(0, 0, 1280, 800, 1)},
       612 - 170,
       28,
       340,
       800 - 28 - 12,
       1},
      {"a tray at the bottom: the panel opens above the icon",
       {{600, 775}, {24, 24}},
       300,
       {monitor(0, 0, 1280, 800, 1)},
       612 - 170,
       775 - 4 - 300,
       340,
       300,
       1},
      {"a tall page over a bottom tray: 12 points stay above",
       {{600, 775}, {24, 24}},
       2000,
       {monitor(0, 0, 1280, 800, 1)},
       612 - 170,
       12,
       340,
       775 - 4 - 12,
       1},
      {"a monitor narrower than the panel: the left margin wins",
       {{100, 0}, {20, 20}},
       100,
       {monitor(0, 0, 300, 800, 1)},
       12,
       24,
       340,
       100,
       1},
      {"two monitors: the one holding the icon's top-left point, with its scale",
       {{4000, 0}, {40, 40}},
       100,
       {monitor(0, 0, 1920, 1080, 1), monitor(1920, 0, 2560, 1440, 2)},
       4020 - 340,
       48,
       680,
       200,
       2},
      {"the monitor's edge belongs to the next one",
       {{1920, 0}, {40, 40}},
       100,
       {monitor(0, 0, 1920, 1080, 1), monitor(1920, 0, 2560, 1440, 2)},
       1920 + 24,
       48,
       680,
       200,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = tunewell::mixer_frame(c.icon, c.content, c.monitors, std::nullopt);
    // Stops the test here, because the lines below dereference the frame.
    ASSERT_TRUE(frame.has_value());
    EXPECT_DOUBLE_EQ(frame->x, c.x);
    EXPECT_DOUBLE_EQ(frame->y, c.y);
    EXPECT_DOUBLE_EQ(frame->width, c.width);
    EXPECT_DOUBLE_EQ(frame->height, c.height);
    EXPECT_DOUBLE_EQ(frame->scale, c.scale);
  }
}

// The work area's edge replaces the icon's where the icon lies inside the bar. With the top bar y
// is 30 + 4 = 34, not 15 + 4 = 19 from the click point. In the last row the icon ends at 64, below
// the bar, so y is 64 + 4 = 68.
TEST(MixerFrame, KeepsClearOfTheDesktopsBars) {
  // A 1280x800 monitor with a 30-pixel bar at the top or the bottom; the
  // tray gives the click point only (an icon of 0x0).
  struct Case {
    const char* what;
    PhysicalRect icon;
    PhysicalRect work;
    double content;
    double y, height;
  } cases[] = {
      {"top bar: below it", {{1260, 15}, {0, 0}}, {{0, 30}, {1280, 770}}, 300, 34, 300},
      {"top bar, tall page: 12 points above the bottom",
       {{1260, 15}, {0, 0}},
       {{0, 30}, {1280, 770}},
       2000,
       34,
       800 - 34 - 12},
      {"bottom bar: above it",
       {{1260, 785}, {0, 0}},
       {{0, 0}, {1280, 770}},
       300,
       770 - 4 - 300,
       300},
      {"bottom bar, tall page: 12 points below the top",
       {{1260, 785}, {0, 0}},
       {{0, 0}, {1280, 770}},
       2000,
       12,
       770 - 4 - 12},
      {"an icon rectangle below the bar's edge: under the icon",
       {{1240, 40}, {24, 24}},
       {{0, 30}, {1280, 770}},
       100,
       68,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Monitor m = monitor(0, 0, 1280, 800, 1);
    m.work_area = c.work;
    auto frame = tunewell::mixer_frame(c.icon, c.content, std::vector<Monitor>{m}, std::nullopt);
    ASSERT_TRUE(frame.has_value());
    // The same for every row: all the icons are so far right that the right margin decides x, 928.
    EXPECT_DOUBLE_EQ(frame->x, 1280 - 340 - 12);
    EXPECT_DOUBLE_EQ(frame->y, c.y);
    EXPECT_DOUBLE_EQ(frame->height, c.height);
  }
}

// The current monitor is only a fallback for an icon that lies on none of the listed ones. It need
// not be in the list itself, as here.
TEST(MixerFrame, IconOnNoMonitorUsesTheCurrentOneOrNothing) {
  PhysicalRect icon{{-500, -500}, {20, 20}};
  std::vector<Monitor> monitors{monitor(0, 0, 1280, 800, 1)};
  auto current = monitor(1280, 0, 1000, 700, 1);
  auto frame = tunewell::mixer_frame(icon, 100, monitors, current);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->monitor.position.x, 1280);
  EXPECT_DOUBLE_EQ(frame->x, 1292);  // pushed right to keep the left margin
  EXPECT_FALSE(tunewell::mixer_frame(icon, 100, monitors, std::nullopt).has_value());
  EXPECT_FALSE(tunewell::mixer_frame(icon, 100, {}, std::nullopt).has_value());
}

// The limit is exclusive: 299 ms after the hide still guards, 300 ms no longer does. A hide time
// later than now counts as recent.
TEST(ReopenGuard, OnlyAClickSoonAfterAFocusLossHideIsIgnored) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  struct {
    std::optional<tunewell::Instant> hidden_at;
    bool guarded;
  } cases[] = {
      {std::nullopt, false}, {now - 10ms, true}, {now - 299ms, true},
      {now - 300ms, false},  {now - 5s, false},  {now + 1s, true},  // ahead of now
  };
  for (const auto& c : cases) EXPECT_EQ(tunewell::reopen_guarded(c.hidden_at, now), c.guarded);
}

TEST(Glyphs, SizesAndColours) {
  auto tray = tunewell::tray_glyph_rgba();
  ASSERT_EQ(tray.size(), 16384u);
  int opaque = 0;
  for (size_t i = 0; i < tray.size(); i += 4) {
    EXPECT_EQ(tray[i] | tray[i + 1] | tray[i + 2], 0) << "one colour: black";
    // Only full alpha counts, so half-transparent edge pixels don't help to reach the 400.
    opaque += tray[i + 3] == 255;
  }
  EXPECT_GT(opaque, 400);
  EXPECT_EQ(tray[3], 0) << "transparent corner";
  auto icon = tunewell::window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  bool white = false, blue = false;
  for (size_t i = 0; i < icon.size(); i += 4) {
    // Skips pixels that are mostly transparent, whose colour hardly shows.
    if (icon[i + 3] < 200) continue;
    white |= icon[i] == 0xff && icon[i + 1] == 0xff && icon[i + 2] == 0xff;
    blue |= icon[i] == 0x1e && icon[i + 2] == 0xe5;
  }
  EXPECT_TRUE(white && blue);
}

}  // namespace
