/*
 * Checks the table of files built into the program, from its sorted keys to the answers made from
 * it. Fixture files are looked up by path, decompressed and compared byte for byte with the
 * originals on disk. Hand-made and shortened entries show that damaged data ends in an error,
 * which serve_asset turns into status 500, while an unknown path gives 404.
 */
#include "shell/embedded.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace fixture {
std::span<const tw::shell::EmbeddedFile> files();
}

namespace {

using tw::shell::serve_asset;

std::string read(const std::string& relative) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
  // empty string, without an error.
  std::ifstream in(std::string(FIXTURE_DIR) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedTable, KeysAreAbsolutePathsInByteOrder) {
  auto files = fixture::files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_STREQ(files[0].key, "/assets/app.js");
  EXPECT_STREQ(files[1].key, "/assets/big.css");
  EXPECT_STREQ(files[2].key, "/index.html");
  // Stored compressed: the large stylesheet shrinks.
  EXPECT_LT(files[1].size, read("/assets/big.css").size() / 2);
}

TEST(EmbeddedTable, ServesEachFileWithItsTypeAndPlainBytes) {
  struct Case {
    const char* path;
    const char* file;
    const char* mime;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html?x=1#top", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/big.css", "/assets/big.css", "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = serve_asset(fixture::files(), c.path);
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.mime, c.mime);
    EXPECT_EQ(asset.body, read(c.file));
  }
}

TEST(EmbeddedTable, AnswersNotFoundForOtherPaths) {
  // Lookup is exact: letter case, a missing leading slash, a trailing slash and dot segments all
  // count, and a folder has no listing.
  for (const char* path : {"/missing.js", "/assets", "/assets/", "index.html", "/INDEX.HTML",
                           "/../index.html", "/assets/app.js/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(serve_asset(fixture::files(), path).status, 404);
  }
}

TEST(EmbeddedTable, CorruptEntryIsAnErrorNotGarbage) {
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  tw::shell::EmbeddedFile bad{"/bad.js", junk, sizeof junk};
  auto plain = tw::shell::decompress(bad);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().find("/bad.js"), std::string::npos);
  // This is a copy of the table entry, so halving its size leaves the fixture table intact. The
  // data still begins correctly and merely stops early, which must be reported instead of
  // returning the part that was decoded.
  auto truncated = *tw::shell::find_file(fixture::files(), "/assets/big.css");
  truncated.size /= 2;
  EXPECT_FALSE(tw::shell::decompress(truncated).ok());
  EXPECT_EQ(serve_asset(std::span(&bad, 1), "/bad.js").status, 500);
}

TEST(EmbeddedTable, ContentTypeFollowsTheExtension) {
  EXPECT_EQ(tw::shell::content_type("/a/b.svg"), "image/svg+xml");
  EXPECT_EQ(tw::shell::content_type("/a.json"), "application/json");
  // A name that starts with its only dot has no extension, and neither has a name without a dot.
  // Below, the last extension decides: .gz hides .html.
  EXPECT_EQ(tw::shell::content_type("/.js"), "application/octet-stream");
  EXPECT_EQ(tw::shell::content_type("/js"), "application/octet-stream");
  EXPECT_EQ(tw::shell::content_type("/x.html.gz"), "application/octet-stream");
}

}  // namespace
