/*
 * Tests how pixels become the artwork a page gets: scaling, PNG encoding and decoding, and the
 * data URL that joins them. The later tests look artwork up by id, through a fake adapter for
 * "macclient:" ids and a fake reader for "mac:" ids, and decode the URL again to measure the
 * result. Images are synthetic, so expected sizes and bytes follow from plain arithmetic.
 */
#include "engine/artwork.hpp"

#include <gtest/gtest.h>

#include "common/engine_fakes.hpp"
#include "engine/clients.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"

namespace tunewell {
namespace {

using namespace testing;

// The buffer has exactly the length that size, layout and sample imply: 3 x 2 Rgba at U16 takes 3
// * 2 * 4 * 2 = 48 bytes.
Image blank(uint32_t width, uint32_t height, Image::Layout layout = Image::Layout::Rgba,
            Image::Sample sample = Image::Sample::U8) {
  const std::size_t channels = layout == Image::Layout::Grey        ? 1
                               : layout == Image::Layout::GreyAlpha ? 2
                               : layout == Image::Layout::Rgb       ? 3
                                                                    : 4;
  const std::size_t bytes = sample == Image::Sample::U8 ? 1 : sample == Image::Sample::U16 ? 2 : 4;
  return Image{width, height, layout, sample,
               std::vector<uint8_t>(width * height * channels * bytes, 0x7f)};
}

// Uses EXPECT because ASSERT needs a function that returns void. Base64 that does not decode
// therefore gives an empty vector and the caller goes on.
std::vector<uint8_t> png_of_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto png = tw::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(png);
  return png ? *png : std::vector<uint8_t>{};
}

// The other side scales by the same factor: 300 x 150 at 256 gives 150 * 256 / 300 = 128. Small
// images are enlarged (10 x 20 becomes 32 x 64), and a thin side never falls below one pixel: 1 x
// 1000 at 64 would give 0.064 but stays 1.
TEST(Scaling, LargerSideBecomesTheSizeAspectKept) {
  struct Case {
    uint32_t width, height, size, out_width, out_height;
  } cases[] = {
      {300, 150, 256, 256, 128}, {100, 100, 64, 64, 64}, {1, 1000, 64, 1, 64},
      {10, 20, 64, 32, 64},      {3000, 1, 256, 256, 1},
  };
  for (const auto& c : cases) {
    auto scaled = tw::scale_to_fit(blank(c.width, c.height), c.size);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(scaled->height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(scaled->pixels.size(), c.out_width * c.out_height * 4u);
  }
  // An empty image is refused, and so is one whose buffer is shorter than its size implies, here
  // 63 bytes instead of 64.
  EXPECT_FALSE(tw::scale_to_fit(Image{}, 64));
  Image short_data = blank(4, 4);
  short_data.pixels.pop_back();
  EXPECT_FALSE(tw::scale_to_fit(short_data, 64));
}

// Each output pixel covers two input pixels: (0 + 100) / 2 = 50 and (200 + 200) / 2 = 200. Picking
// the nearest pixel could not give 50.
TEST(Scaling, AveragesTheAreaOfEachPixel) {
  Image grey{4, 1, Image::Layout::Grey, Image::Sample::U8, {0, 100, 200, 200}};
  auto half = tw::scale_to_fit(grey, 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->pixels, (std::vector<uint8_t>{50, 200}));
}

TEST(Png, KeepsTheLayoutAndDepth) {
  struct Case {
    Image::Layout layout;
    Image::Sample sample;
    int channels;
  } cases[] = {
      {Image::Layout::Grey, Image::Sample::U8, 1},
      {Image::Layout::GreyAlpha, Image::Sample::U8, 2},
      {Image::Layout::Rgb, Image::Sample::U8, 3},
      {Image::Layout::Rgba, Image::Sample::U8, 4},
      {Image::Layout::Grey, Image::Sample::U16, 1},
      {Image::Layout::Rgba, Image::Sample::U16, 4},
  };
  for (const auto& c : cases) {
    Image image = blank(3, 2, c.layout, c.sample);
    // Since 7 is odd, the values stay distinct over the at most 48 bytes here even where they wrap
    // at 256, so swapped channels or swapped sample bytes would show in the round trip.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<uint8_t>(i * 7);
    auto png = tw::encode_png(image);
    ASSERT_TRUE(png);
    // IHDR: bit depth at byte 24, colour type at byte 25.
    const int depth = (*png)[24];
    const int colour = (*png)[25];
    EXPECT_EQ(depth, c.sample == Image::Sample::U16 ? 16 : 8);
    // PNG colour types indexed by channel count: 0 grey, 4 grey with alpha, 2 RGB, 6 RGBA. Slot 0
    // is only filler.
    const int expected_colour[] = {0, 0, 4, 2, 6};
    EXPECT_EQ(colour, expected_colour[c.channels]);
    auto back = tw::decode_image(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layout, c.layout);
    EXPECT_EQ(back->sample, c.sample);
    EXPECT_EQ(back->pixels, image.pixels);  // samples survive byte for byte
  }
  // PNG has no floating-point samples, so the encoder refuses them and the data URL comes back
  // empty-handed as well.
  EXPECT_FALSE(tw::encode_png(blank(2, 2, Image::Layout::Rgb, Image::Sample::F32)));
  EXPECT_FALSE(artwork_data_url(blank(2, 2, Image::Layout::Rgb, Image::Sample::F32), 64));
}

TEST(Png, ArtworkDataUrlIsTheScaledPng) {
  auto url = artwork_data_url(blank(300, 150, Image::Layout::Rgb), 256);
  ASSERT_TRUE(url);
  auto image = tw::decode_image(png_of_data_url(*url));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 128u);
  EXPECT_EQ(image->layout, Image::Layout::Rgb);
  EXPECT_FALSE(tw::decode_image(std::vector<uint8_t>{1, 2, 3}));
}

// An image larger than any cover art is refused from its header; its pixels
// are never decoded.
TEST(Png, DecodingRefusesImagesPastTheSideBound) {
  // The bound is inclusive and applies to each side by itself: one pixel too many is refused even
  // when the other side is 1.
  struct Case {
    uint32_t width, height;
    bool decoded;
  } cases[] = {
      {tw::kMaxImageSide, 1, true},
      {1, tw::kMaxImageSide, true},
      {tw::kMaxImageSide + 1, 1, false},
      {1, tw::kMaxImageSide + 1, false},
      {tw::kMaxImageSide + 1, tw::kMaxImageSide + 1, false},
  };
  for (const Case& c : cases) {
    auto png = tw::encode_png(blank(c.width, c.height, Image::Layout::Grey));
    ASSERT_TRUE(png);
    auto image = tw::decode_image(*png);
    EXPECT_EQ(image.has_value(), c.decoded) << c.width << " x " << c.height;
    if (image) {
      EXPECT_EQ(image->width, c.width);
    }
  }
}

TEST(MediaArt, AnswersByIdForm) {
  Fixture f;
  EXPECT_EQ(media_art(f.state, "url:"), "");
  EXPECT_EQ(media_art(f.state, "url:https://i.example/a.jpg"), "https://i.example/a.jpg");

  Client c = client("com.example.player", true);
  c.artwork_mime_type = "image/jpeg";
  c.artwork_data = "AAAA";
  Client data_only = client("com.example.player", true);
  data_only.artwork_data = "BBBB";
  // The client without a MIME type comes first, so the answers below show that it is passed over
  // for the one that has both type and data.
  f.adapter->clients = {data_only, c};
  // Only the part before the \x1f goes into the adapter query; the recorded queries are the same
  // with and without a title.
  EXPECT_EQ(media_art(f.state, "macclient:com.example.player\x1fSong"),
            "data:image/jpeg;base64,AAAA");
  EXPECT_EQ(media_art(f.state, "macclient:com.example.player"), "data:image/jpeg;base64,AAAA");
  EXPECT_EQ(f.adapter->queries,
            (std::vector<std::string>{"com.example.player +art", "com.example.player +art"}));
  f.adapter->clients = {data_only};
  EXPECT_EQ(media_art(f.state, "macclient:com.example.player"), std::nullopt);
  f.adapter->query_error = "exit Some(1): boom";
  EXPECT_EQ(media_art(f.state, "macclient:com.example.player"), std::nullopt);
  // An app's artwork whose header declares an image larger than any cover
  // art is not handed to the page.
  f.adapter->query_error.reset();
  // The same bound holds for bytes an app supplies: a PNG exactly at the limit is handed on, one
  // pixel wider gives none.
  for (uint32_t width : {tw::kMaxImageSide, tw::kMaxImageSide + 1}) {
    auto png = tw::encode_png(blank(width, 1, Image::Layout::Grey));
    ASSERT_TRUE(png);
    f.adapter->clients[0].artwork_mime_type = "image/png";
    f.adapter->clients[0].artwork_data = tw::base64_encode(*png);
    EXPECT_EQ(media_art(f.state, "macclient:com.example.player").has_value(),
              width <= tw::kMaxImageSide)
        << width;
  }
  // With no adapter at all, the lookup gives none.
  f.state.sources.adapter.reset();
  EXPECT_EQ(media_art(f.state, "macclient:com.example.player"), std::nullopt);

  ReaderState st = reader_state("com.example.music", true);
  st.artwork = std::make_shared<const Image>(blank(512, 512, Image::Layout::Rgb));
  f.reader->current = st;
  const std::string id = client_key(st);
  // The literal is split because a hex escape takes in every hex digit after it, and the A of
  // "Artist" is one.
  EXPECT_EQ(id,
            "mac:com.example.music\x1fNow\x1f"
            "Artist\x1f");
  auto art = media_art(f.state, id);
  ASSERT_TRUE(art);
  EXPECT_EQ(tw::decode_image(png_of_data_url(*art))->width, 256u);
  // The id names the track as well as the app, so once the reader moves on the old id gives none,
  // not the next song's cover.
  f.reader->current->title = "Next song";
  EXPECT_EQ(media_art(f.state, id), std::nullopt);
  EXPECT_EQ(media_art(f.state, "anything"), std::nullopt);
}

// An app without an icon gives no URL.
TEST(AppIcon, PngOfTheWorkspaceIcon) {
  FakeWorkspace workspace;
  auto url = app_icon_data_url(workspace, RunningApp{1, "a", "A", true, "icon"});
  ASSERT_TRUE(url);
  EXPECT_EQ(tw::decode_image(png_of_data_url(*url))->width, 48u);
  EXPECT_FALSE(app_icon_data_url(workspace, RunningApp{1, "a", "A", true, std::nullopt}));
}

}  // namespace
}  // namespace tunewell
