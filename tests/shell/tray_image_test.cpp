#include <gtest/gtest.h>

#include "shell/sni.hpp"
#include "shell/tray.hpp"

namespace {

using tw::shell::Icon;

// Two pixels: opaque red, half-transparent blue.
const Icon kIcon{2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};

TEST(TrayImage, TemplateTakesTheColourAndKeepsItsShape) {
  Icon white = tw::shell::tinted(kIcon, 0xff, 0xff, 0xff);
  EXPECT_EQ(white.rgba,
            (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}));
  EXPECT_EQ(white.width, 2);
  EXPECT_EQ(white.height, 1);
}

TEST(TrayImage, PixmapsAreArgbInNetworkOrder) {
  EXPECT_EQ(tw::shell::argb32_network(kIcon),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
  // Pixels that do not fill the size give no pixmap at all.
  EXPECT_TRUE(tw::shell::argb32_network(Icon{2, 2, kIcon.rgba}).empty());
  EXPECT_TRUE(tw::shell::argb32_network(Icon{0, 0, {}}).empty());
}

}  // namespace
