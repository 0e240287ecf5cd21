// Artwork addresses as the now-playing service reads them: "data:" text is
// capped like a file, before anything is decoded.
#include <gtest/gtest.h>

#include <fstream>

#include "mediaremote/src/players.hpp"
#include "support/base64.hpp"

namespace {

// 16777216 bytes; the cases below sit right at this size and just above it.
constexpr size_t kCap = 16 * 1024 * 1024;
const std::string kPngMagic = "\x89PNG\r\n\x1a\n";

std::string png(size_t size) {
  std::string bytes = kPngMagic;
  // Zeros fill up the signature to the wanted size; a size below 8 would cut it.
  bytes.resize(size, '\0');
  return bytes;
}

std::string base64(const std::string& bytes) {
  return tw::base64_encode(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ReadArtwork, DataAndFileAddressesWithinTheCap) {
  const std::string dir = testing::TempDir();
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + name, std::ios::binary) << bytes;
    return "file://" + dir + name;
  };
  struct Case {
    std::string name;
    std::string url;
    std::string mime;   // empty when nothing is read
    std::string bytes;
  };
  // The cap applies to the decoded bytes. At the cap and one byte above it the Base64 text has the
  // same length, 22369624 characters, and differs in its padding: two signs against one. The
  // length of the text alone cannot tell the two apart.
  const std::vector<Case> cases = {
      {"Base64", "data:image/png;base64," + base64(png(64)), "image/png", png(64)},
      {"Base64 at the cap", "data:image/png;base64," + base64(png(kCap)), "image/png", png(kCap)},
      {"Base64 over the cap", "data:image/png;base64," + base64(png(kCap + 1)), "", ""},
      {"escaped", "data:image/png,%89PNG%0D%0A%1A%0A%00%00", "image/png", png(10)},
      {"escaped over the cap", "data:image/png,%89PNG%0D%0A%1A%0A" + std::string(kCap, 'A'), "",
       ""},
      {"type from the bytes", "data:;base64," + base64(png(16)), "image/png", png(16)},
      {"not an image", "data:;base64," + base64("plain text"), "", ""},
      {"no comma", "data:image/png;base64", "", ""},
      {"file", file("small.png", png(32)), "image/png", png(32)},
      {"file over the cap", file("big.png", png(kCap + 1)), "", ""},
      {"remote", "http://example.com/cover.png", "", ""},
  };
  for (const Case& c : cases) {
    auto art = mr::read_artwork(c.url);
    // An empty type in the table means that nothing may be returned.
    EXPECT_EQ(art.has_value(), !c.mime.empty()) << c.name;
    if (art && !c.mime.empty()) {
      EXPECT_EQ(art->mime_type, c.mime) << c.name;
      // Compared inside EXPECT_TRUE, so a failure prints the size and not megabytes of bytes.
      EXPECT_TRUE(art->bytes == c.bytes) << c.name << ": " << art->bytes.size() << " bytes";
    }
  }
}

}  // namespace
