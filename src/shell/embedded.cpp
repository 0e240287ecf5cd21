/*
 * Answers page requests from the embedded file table. serve_asset reduces the request path to a
 * table key, finds the entry, decompresses it in full and adds a content type taken from the
 * extension. Nothing is cached, so each request decodes its file again. Failures come back as an
 * Asset with a 404 or 500 status.
 */
#include "shell/embedded.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tw::shell {

// Scans linearly for an exact, case-sensitive match; the result points into the caller's table.
const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view key) {
  for (const EmbeddedFile& file : files) {
    if (key == file.key) return &file;
  }
  return nullptr;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli: out of memory");
  std::string out;
  std::array<uint8_t, 16384> chunk;
  size_t available_in = file.size;
  const uint8_t* next_in = file.data;
  BrotliDecoderResult result;
  do {
    // The whole input is offered at once and each round refills the same chunk, so 40000 plain
    // bytes need at least three rounds. A decoder that still asks for input has met a cut-off
    // file.
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    // The text is copied before the state that holds the error code is destroyed.
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    error = "truncated data";
  }
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return fail("brotli: {} in {}", error, file.key);
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"},
  };
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
  std::string_view name = path.substr(path.rfind('/') + 1);
  for (const auto& [extension, type] : types) {
    // The name must be longer than the extension, so a file called just ".json" gets the fallback
    // type.
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Asset serve_asset(EmbeddedFiles files, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = find_file(files, path);
  if (file == nullptr) return {404, "text/plain", "not found"};
  Result<std::string> body = decompress(*file);
  if (!body) return {500, "text/plain", body.error()};
  return {200, std::string(content_type(path)), std::move(*body)};
}

}  // namespace tw::shell
