/*
 * Turns encoded image bytes into tightly packed pixel buffers, resizes such buffers and writes
 * them as PNG. Decoding reads the dimensions from the header first and loads pixels only when both
 * sides are within the bound. Scaling and encoding take an image built anywhere, so they check
 * that the buffer length matches the stated size before handing pointers to stb or libpng.
 * Failures come back as an empty optional, and no state is kept between calls.
 */
#include "support/image.hpp"

#include <png.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

namespace tw {

namespace {

int channel_count(Image::Layout layout) {
  switch (layout) {
    case Image::Layout::Grey:
      return 1;
    case Image::Layout::GreyAlpha:
      return 2;
    case Image::Layout::Rgb:
      return 3;
    case Image::Layout::Rgba:
      return 4;
  }
  return 0;
}

std::size_t sample_bytes(Image::Sample sample) {
  switch (sample) {
    case Image::Sample::U8:
      return 1;
    case Image::Sample::U16:
      return 2;
    case Image::Sample::F32:
      return 4;
  }
  return 0;
}

// Pixel data that matches the stated size, without overflow.
bool well_formed(const Image& image) {
  if (image.width == 0 || image.height == 0) return false;
  const std::size_t pixel = sample_bytes(image.sample) * channel_count(image.layout);
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  // The first test proves that width * pixel fits, and the second then uses that product as a
  // divisor; in the other order it could wrap. Both sides are nonzero here because of the early
  // return.
  if (image.width > limit / pixel || image.height > limit / (image.width * pixel)) return false;
  return image.pixels.size() == image.width * pixel * image.height;
}

Image::Layout layout_for(int channels) {
  switch (channels) {
    case 1:
      return Image::Layout::Grey;
    case 2:
      return Image::Layout::GreyAlpha;
    case 3:
      return Image::Layout::Rgb;
    default:
      return Image::Layout::Rgba;
  }
}

void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp; no C++ object lives in this frame.
bool write_png(png_structp png, png_infop info, const Image& image, std::vector<uint8_t>* out,
               png_bytep* rows) {
  // A libpng error in the calls below resumes here with a nonzero result, so `out` may hold part
  // of a file when this returns false. The caller owns png, info and rows and releases them on
  // both paths.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_to_vector, flush_nothing);
  int color = PNG_COLOR_TYPE_RGBA;
  switch (image.layout) {
    case Image::Layout::Grey:
      color = PNG_COLOR_TYPE_GRAY;
      break;
    case Image::Layout::GreyAlpha:
      color = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case Image::Layout::Rgb:
      color = PNG_COLOR_TYPE_RGB;
      break;
    case Image::Layout::Rgba:
      color = PNG_COLOR_TYPE_RGBA;
      break;
  }
  // Anything but U16 gets depth 8, which is right only because encode_png has already turned F32
  // away.
  const int depth = image.sample == Image::Sample::U16 ? 16 : 8;
  png_set_IHDR(png, info, image.width, image.height, depth, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (depth == 16) {
    // Copies the lowest-addressed byte of a 16-bit 1: it is 1 on a little-endian machine, where
    // the samples must be swapped, and 0 on a big-endian one.
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    if (first == 1) png_set_swap(png);  // PNG samples are big-endian
  }
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Image> decode_image(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const auto* data = bytes.data();
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return std::nullopt;
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kMaxImageSide ||
      static_cast<uint32_t>(height) > kMaxImageSide) {
    return std::nullopt;
  }
  // The depth must be known before loading, because stb has a separate loader for each sample
  // width. The final 0 asks for the file's own channel count, which layout_for then maps.
  const bool wide = stbi_is_16_bit_from_memory(data, length);
  void* pixels =
      wide ? static_cast<void*>(
                 stbi_load_16_from_memory(data, length, &width, &height, &channels, 0))
           : static_cast<void*>(stbi_load_from_memory(data, length, &width, &height, &channels, 0));
  if (!pixels) return std::nullopt;
  Image image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.layout = layout_for(channels);
  image.sample = wide ? Image::Sample::U16 : Image::Sample::U8;
  const std::size_t size = static_cast<std::size_t>(width) * height * channels * (wide ? 2 : 1);
  const auto* begin = static_cast<const uint8_t*>(pixels);
  image.pixels.assign(begin, begin + size);
  stbi_image_free(pixels);
  return image;
}

bool image_side_within_bound(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                             &channels)) {
    // The answer concerns only a declared size, so true does not mean that decode_image will
    // succeed. Input longer than an int can count has already returned false.
    return true;
  }
  return width > 0 && height > 0 && static_cast<uint32_t>(width) <= kMaxImageSide &&
         static_cast<uint32_t>(height) <= kMaxImageSide;
}

std::optional<Image> scale_to_fit(const Image& image, uint32_t size) {
  if (!well_formed(image) || size == 0) return std::nullopt;
  // The smaller ratio wins so that both sides fit: 1000 x 500 with size 200 gives 0.2 and 0.4, and
  // 0.2 yields 200 x 100.
  const double factor =
      std::min(static_cast<double>(size) / image.width, static_cast<double>(size) / image.height);
  const auto side = [&](uint32_t n) {
    // Without the floor of 1 a thin image would lose a side: 4000 x 3 at size 100 has factor
    // 0.025, and 0.075 rounds to 0.
    return static_cast<uint32_t>(std::max(1.0, std::round(n * factor)));
  };
  Image out;
  out.width = side(image.width);
  out.height = side(image.height);
  out.layout = image.layout;
  out.sample = image.sample;
  const int channels = channel_count(image.layout);
  const std::size_t bytes = sample_bytes(image.sample);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * channels * bytes);
  // Index of the alpha channel within a pixel. stb weights colours by it, so the colour of
  // transparent pixels does not bleed into visible edges.
  const int alpha = image.layout == Image::Layout::GreyAlpha ? 1
                    : image.layout == Image::Layout::Rgba    ? 3
                                                             : STBIR_ALPHA_CHANNEL_NONE;
  stbir_datatype type = image.sample == Image::Sample::U8    ? STBIR_TYPE_UINT8
                        : image.sample == Image::Sample::U16 ? STBIR_TYPE_UINT16
                                                             : STBIR_TYPE_FLOAT;
  const int ok = stbir_resize(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * channels * bytes), out.pixels.data(),
      static_cast<int>(out.width), static_cast<int>(out.height),
      static_cast<int>(out.width * channels * bytes), type, channels, alpha, 0, STBIR_EDGE_CLAMP,
      STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> encode_png(const Image& image) {
  if (image.sample == Image::Sample::F32 || !well_formed(image)) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  // Exact, since well_formed tied the length to the size: 10 x 4 Rgb in U8 is 120 bytes, so 30 a
  // row.
  const std::size_t stride = image.pixels.size() / image.height;
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
  }
  // `out` and `rows` belong to this frame rather than to write_png's, so a longjmp back into
  // write_png skips no destructor of theirs.
  std::vector<uint8_t> out;
  const bool ok = write_png(png, info, image, &out, rows.data());
  // Runs before the result is tested, so that a failed write releases libpng's structures too.
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tw
