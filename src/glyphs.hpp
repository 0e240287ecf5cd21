// The app's two pictures, drawn by the program: a counter-clockwise circular
// arrow around the digits 15, the sign of a jump back by 15 seconds.
#pragma once

#include <cstdint>
#include <vector>

namespace tunewell {

// 64 x 64, 8-bit RGBA, black on a transparent ground (a template image the
// tray may recolour): 16384 bytes.
std::vector<std::uint8_t> tray_glyph_rgba();

// 32 x 32, 8-bit RGBA with straight alpha: a blue arrow around a white "15"
// on a transparent ground: 4096 bytes. The default window icon.
std::vector<std::uint8_t> window_icon_rgba();

// size x size, 8-bit RGBA with straight alpha: the white glyph on a blue
// disc. The app's icon in the desktop's icon theme.
std::vector<std::uint8_t> app_icon_rgba(int size);

}  // namespace tunewell
