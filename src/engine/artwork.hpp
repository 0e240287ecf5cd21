// Artwork and app icons as text image sources for the front end: art ids,
// the GetMediaArt answer, and PNG data URLs of scaled images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sources.hpp"
#include "engine/state.hpp"

namespace tunewell {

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

// "data:image/png;base64,..." of the image scaled to fit `size`.
std::optional<std::string> artwork_data_url(const Image& image, uint32_t size);

// "data:image/png;base64,..." of the app's icon at 48 x 48; none when the
// workspace has no icon for it. Any thread.
std::optional<std::string> app_icon_data_url(Workspace& workspace, const RunningApp& app);

// The image source for an art id, or none (GetMediaArt). Engine thread.
std::optional<std::string> media_art(EngineState& state, std::string_view art_id);

}  // namespace tunewell
