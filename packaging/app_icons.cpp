// Writes the app's icon, drawn from its glyph, into an icon theme folder:
//   app_icons <theme folder> <size>...
// gives <theme folder>/<size>x<size>/apps/com.orvane.tunewell.png each.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "glyphs.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: app_icons <theme folder> <size>...\n");
    return 2;
  }
  const std::filesystem::path theme = argv[1];
  for (int i = 2; i < argc; ++i) {
    // Text that is not a number reads as 0 and meets the same refusal as a negative size.
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "app_icons: bad size %s\n", argv[i]);
      return 2;
    }
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path folder = theme / name / "apps";
    std::error_code error;
    // A failure here is not reported at once; it surfaces as a failed write below, which ends the
    // run with 1. Icons of earlier sizes stay on disk.
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path file = folder / "com.orvane.tunewell.png";
    std::vector<std::uint8_t> rgba = tunewell::app_icon_rgba(size);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    // Row stride 0 means tightly packed rows, so libpng reads size * size * 4 bytes from the
    // buffer: 9216 for size 48.
    if (png_image_write_to_file(&image, file.c_str(), 0, rgba.data(), 0, nullptr) == 0) {
      std::fprintf(stderr, "app_icons: %s: %s\n", file.c_str(), image.message);
      return 1;
    }
  }
  return 0;
}
