/*
 * Turns pictures into data URLs and resolves art ids to image sources. The prefix of an id decides
 * where media_art looks: a URL is handed back as it stands, a client id makes a new adapter query,
 * and any other id must equal the key of the reader's present state. A step that fails yields no
 * image rather than an error.
 */
#include "engine/artwork.hpp"

#include "engine/clients.hpp"
#include "support/base64.hpp"

namespace tunewell {

namespace {

constexpr uint32_t kAppIconSize = 48;
constexpr uint32_t kArtworkSize = 256;

}  // namespace

std::optional<std::string> artwork_data_url(const Image& image, uint32_t size) {
  // PNG has no floating-point samples, so such an image gets no URL.
  if (image.sample == Image::Sample::F32) return std::nullopt;
  auto scaled = tw::scale_to_fit(image, size);
  if (!scaled) return std::nullopt;
  auto png = tw::encode_png(*scaled);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + tw::base64_encode(*png);
}

std::optional<std::string> app_icon_data_url(Workspace& workspace, const RunningApp& app) {
  auto icon = workspace.app_icon(app, kAppIconSize);
  if (!icon) return std::nullopt;
  auto png = tw::encode_png(*icon);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + tw::base64_encode(*png);
}

std::optional<std::string> media_art(EngineState& state, std::string_view art_id) {
  constexpr std::string_view kUrl = "url:";
  constexpr std::string_view kClient = "macclient:";
  if (art_id.substr(0, kUrl.size()) == kUrl) return std::string(art_id.substr(kUrl.size()));
  if (art_id.substr(0, kClient.size()) == kClient) {
    if (!state.sources.adapter) return std::nullopt;
    std::string_view rest = art_id.substr(kClient.size());
    // For "macclient:org.example.app\x1fSong" the bundle is "org.example.app". The title is not
    // compared, so the answer is whatever artwork the bundle's clients carry now.
    const std::string bundle(rest.substr(0, rest.find('\x1f')));
    auto clients = state.sources.adapter->query(bundle, true);
    if (!clients) return std::nullopt;
    for (const Client& c : *clients) {
      if (c.artwork_mime_type && c.artwork_data) {
        // Passed on as the adapter sent it, unless its header says that the
        // page would spend far too much memory on it.
        auto bytes = tw::base64_decode(*c.artwork_data);
        if (bytes && !tw::image_side_within_bound(*bytes)) return std::nullopt;
        return "data:" + *c.artwork_mime_type + ";base64," + *c.artwork_data;
      }
    }
    return std::nullopt;
  }
  if (!state.sources.reader) return std::nullopt;
  const std::optional<ReaderState> reader = state.sources.reader->state();
  // The key includes title, artist and album, so an id from an earlier track gets nothing instead
  // of the new track's picture.
  if (!reader || !reader->artwork || client_key(*reader) != art_id) return std::nullopt;
  return artwork_data_url(*reader->artwork, kArtworkSize);
}

}  // namespace tunewell
