// A small HTTP server on loopback for the browser tests: it serves a media
// page per tab and the audio files, and keeps what each page reports of its
// own media element (the independent observer of what reached the page).
//
//   GET  /tab.html?name=A   a page that plays its playlist and reports
//   GET  /media/<file>      a file of the media folder (Range supported)
//   POST /report?name=A     the page's report: {paused, currentTime,
//                           playbackRate, track, src, at, visible}
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace tunewell::testing {

class PageServer {
 public:
  // Serves `media` on 127.0.0.1 (port 0: a free port). With `state_dir`,
  // each page's latest report is also written to <state_dir>/<name>.json.
  PageServer(std::filesystem::path media, std::optional<std::filesystem::path> state_dir = {},
             uint16_t port = 0);
  ~PageServer();

  uint16_t port() const;
  std::string page_url(const std::string& name) const;

  // The latest report of a page and how many it sent.
  std::optional<tw::json::Value> state(const std::string& name) const;
  std::size_t reports(const std::string& name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Asks the browser's DevTools endpoint on loopback to open `url` in a new
// tab; false when it did not answer 200.
bool open_tab(uint16_t devtools_port, const std::string& url);

// Reloads the companion extension through the browser's extensions page
// (opened when needed), as a user does: the pages keep the scripts of the
// earlier run. True once it is on again.
bool restart_extension(uint16_t devtools_port);

}  // namespace tunewell::testing
