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

// "data:image/png;base64,..." of the image scaled to fit `size`.
std::optional<std::string> artwork_data_url(const Image& image, uint32_t size);

// "data:image/png;base64,..." of the app's icon at 48 x 48; none when the
// workspace has no icon for it. Any thread.
std::optional<std::string> app_icon_data_url(Workspace& workspace, const RunningApp& app);

// The image source for an art id, or none (GetMediaArt). Engine thread.
std::optional<std::string> media_art(EngineState& state, std::string_view art_id);

}  // namespace tunewell
