// Decoded images: decoding with a bound on the sides, scaling and PNG
// encoding. Used by the engine (artwork, icons) and the now-playing reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tw {

// A decoded image: rows top to bottom, no padding, samples in native byte
// order (uint8_t, uint16_t or float by `sample`).
struct Image {
  enum class Layout { Grey, GreyAlpha, Rgb, Rgba };
  enum class Sample { U8, U16, F32 };

  uint32_t width = 0;
  uint32_t height = 0;
  Layout layout = Layout::Rgba;
  Sample sample = Sample::U8;
  std::vector<uint8_t> pixels;
};

// No cover art or icon needs more pixels on a side; a larger image is
// refused from its header, before memory is spent on its pixels.
inline constexpr uint32_t kMaxImageSide = 4096;

// Decodes PNG, JPEG, GIF, BMP and the other formats stb_image reads; 16-bit
// PNGs keep their depth. None for an image of more than `kMaxImageSide`
// pixels on a side.
std::optional<Image> decode_image(std::span<const uint8_t> bytes);

// False when the image's header (of a format stb_image reads) declares more
// than `kMaxImageSide` pixels on a side; true otherwise, also when the
// header cannot be read.
bool image_side_within_bound(std::span<const uint8_t> bytes);

// Scales so that the larger side becomes `size` (up or down, aspect kept,
// each side at least 1) with an area-averaging filter; same layout and
// sample type. None for an empty or malformed image.
std::optional<Image> scale_to_fit(const Image& image, uint32_t size);

// PNG in the image's own layout and depth (8 or 16 bit); none for float
// samples or a malformed image.
std::optional<std::vector<uint8_t>> encode_png(const Image& image);

}  // namespace tw
