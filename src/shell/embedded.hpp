// The embedded file table: files compressed with Brotli at build time
// (tw_embed), looked up by absolute path and decompressed on request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tw::shell {

struct EmbeddedFile {
  const char* key;  // absolute path, "/index.html"
  const unsigned char* data;
  std::size_t size;
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view key);

// The plain bytes of one entry, or the decoder's complaint.
Result<std::string> decompress(const EmbeddedFile& file);

// Content type by the path's extension; "application/octet-stream" for the rest.
std::string_view content_type(std::string_view path);

struct Asset {
  int status = 200;  // 200, 404 or 500
  std::string mime;
  std::string body;
};

// Answers one request path of the app's origin: "/" and "" mean
// "/index.html"; a query or fragment is ignored.
Asset serve_asset(EmbeddedFiles files, std::string_view path);

}  // namespace tw::shell
