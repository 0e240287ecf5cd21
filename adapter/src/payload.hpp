// One now-playing session as the JSON payload that get and stream print.
#pragma once

#include <optional>
#include <string>

#include "value.hpp"

namespace kestrine {

struct PayloadOptions {
  bool now = false;
  bool micros = false;
  bool no_artwork = false;
  bool allow_missing_title = false;
  bool human_readable = false;
  static PayloadOptions from_env();  // the options now, micros, no-artwork, ...
};

struct Session {
  std::optional<std::string> bundle_id;
  std::optional<std::string> parent_id;
  int pid = 0;  // written only when 1 or more
  bool playing = false;
  std::optional<Value> info;  // a dictionary
};

// The payload of a session; `now` is the wall clock in seconds since 1970.
Dict build_payload(const Session& session, const PayloadOptions& options, double now);

// processIdentifier and playing present and not null, and title too unless
// missing titles are allowed; texts must not be empty.
bool passes_mandatory(const Dict& payload, bool allow_missing_title);

// The cleaned JSON of a payload; with human-readable output the artwork
// bytes are shortened.
Json payload_json(const Dict& payload, const PayloadOptions& options);

double wall_now();

}  // namespace kestrine
