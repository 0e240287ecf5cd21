/*
 * Turns a session into an ordered list of keys and values, checks that it holds enough to report,
 * and converts it to JSON. build_payload copies the known info entries first and then applies the
 * options to the result; passes_mandatory and payload_json work on that finished list. The clock
 * value is passed in, so the estimated position depends on the arguments alone.
 */
#include "payload.hpp"

#include <chrono>
#include <cmath>

#include "params.hpp"

namespace kestrine {

namespace {

// Info keys and the payload keys they are copied under, in payload order.
constexpr std::pair<const char*, const char*> kInfoKeys[] = {
    {"Title", "title"},
    {"Artist", "artist"},
    {"Album", "album"},
    {"Composer", "composer"},
    {"Genre", "genre"},
    {"Duration", "duration"},
    {"ElapsedTime", "elapsedTime"},
    {"Timestamp", "timestamp"},
    {"ArtworkMIMEType", "artworkMimeType"},
    {"ArtworkData", "artworkData"},
    {"PlaybackRate", "playbackRate"},
    {"ChapterNumber", "chapterNumber"},
    {"IsAdvertisement", "isAdvertisement"},
    {"IsBanned", "isBanned"},
    {"IsInWishList", "isInWishList"},
    {"IsLiked", "isLiked"},
    {"IsMusicApp", "isMusicApp"},
    {"ProhibitsSkip", "prohibitsSkip"},
    {"QueueIndex", "queueIndex"},
    {"RadioStationIdentifier", "radioStationIdentifier"},
    {"RepeatMode", "repeatMode"},
    {"ShuffleMode", "shuffleMode"},
    {"StartTime", "startTime"},
    {"SupportsFastForward15Seconds", "supportsFastForward15Seconds"},
    {"SupportsIsBanned", "supportsIsBanned"},
    {"SupportsIsLiked", "supportsIsLiked"},
    {"SupportsRewind15Seconds", "supportsRewind15Seconds"},
    {"TotalChapterCount", "totalChapterCount"},
    {"TotalDiscCount", "totalDiscCount"},
    {"TotalQueueCount", "totalQueueCount"},
    {"TotalTrackCount", "totalTrackCount"},
    {"TrackNumber", "trackNumber"},
    {"UniqueIdentifier", "uniqueIdentifier"},
    {"ContentItemIdentifier", "contentItemIdentifier"},
    {"RadioStationHash", "radioStationHash"},
    {"MediaType", "mediaType"},
};

// Dictionary items lie flat as key, value, key, value, so the step is two and the bound leaves out
// a key without a value. The first match wins.
const Value* info_entry(const Value& info, const char* key) {
  for (size_t i = 0; i + 1 < info.items.size(); i += 2) {
    if (info.items[i].kind == MRValueString && info.items[i].bytes == key)
      return &info.items[i + 1];
  }
  return nullptr;
}

// Gives none for a missing entry as well as for text and other non-numeric kinds, so callers can
// pass the result of find unchecked. Dates count as their seconds.
std::optional<double> number_of(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind == MRValueDouble || v->kind == MRValueDate) return v->number;
  if (v->kind == MRValueInt || v->kind == MRValueBool) return static_cast<double>(v->integer);
  return std::nullopt;
}

Value micros_of(double seconds) {
  // Rounds to the nearest microsecond: 12.5 s becomes 12500000. Truncation could lose one when the
  // product lands just below a whole number.
  return Value::int64(static_cast<int64_t>(std::llround(seconds * 1e6)));
}

}  // namespace

PayloadOptions PayloadOptions::from_env() {
  PayloadOptions o;
  o.now = flag("now");
  o.micros = flag("micros");
  o.no_artwork = flag("no-artwork");
  o.allow_missing_title = flag("allow-missing-title");
  o.human_readable = flag("human-readable") || flag("h");
  return o;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Dict build_payload(const Session& session, const PayloadOptions& options, double now) {
  Dict payload;
  if (session.bundle_id) payload.set("bundleIdentifier", Value::text(*session.bundle_id));
  if (session.parent_id) {
    payload.set("parentApplicationBundleIdentifier", Value::text(*session.parent_id));
  }
  if (session.pid >= 1) payload.set("processIdentifier", Value::int64(session.pid));
  payload.set("playing", Value::boolean(session.playing));
  if (session.info && session.info->kind == MRValueDict) {
    for (const auto& [from, to] : kInfoKeys) {
      if (const Value* v = info_entry(*session.info, from)) payload.set(to, *v);
    }
  }
  auto elapsed = number_of(payload.find("elapsedTime"));
  auto stamp = number_of(payload.find("timestamp"));
  // With elapsed time 30, timestamp 1000, now 1010 and rate 1.5 the position is 30 + 10 * 1.5 =
  // 45. A missing or NaN rate counts as 0, and a negative one leaves the elapsed time as it is.
  if (options.now && elapsed && stamp) {
    double rate = number_of(payload.find("playbackRate")).value_or(0.0);
    if (std::isnan(rate)) rate = 0;
    double value = rate < 0 ? *elapsed : *elapsed + (now - *stamp) * rate;
    payload.insert_after("elapsedTime", "elapsedTimeNow", Value::real(value));
  }
  // Must follow the step above, which looks the entries up under their old names and adds
  // elapsedTimeNow, converted here too. An entry that is not numeric keeps its name and value.
  if (options.micros) {
    const std::pair<const char*, const char*> renames[] = {
        {"duration", "durationMicros"},
        {"elapsedTime", "elapsedTimeMicros"},
        {"elapsedTimeNow", "elapsedTimeNowMicros"},
        {"timestamp", "timestampEpochMicros"},
    };
    for (const auto& [from, to] : renames) {
      if (auto seconds = number_of(payload.find(from)))
        payload.rename(from, to, micros_of(*seconds));
    }
  }
  if (options.no_artwork) {
    payload.erase("artworkMimeType");
    payload.erase("artworkData");
  }
  return payload;
}

bool passes_mandatory(const Dict& payload, bool allow_missing_title) {
  auto present = [&](const char* key) {
    const Value* v = payload.find(key);
    if (!v || v->kind == MRValueNull) return false;
    return v->kind != MRValueString || !v->bytes.empty();
  };
  // build_payload sets playing each time, so for its payloads the process identifier and the title
  // decide. A pid of 0 is never written and so fails here.
  return present("processIdentifier") && present("playing") &&
         (allow_missing_title || present("title"));
}

Json payload_json(const Dict& payload, const PayloadOptions& options) {
  Json json = sanitize(payload);
  if (options.human_readable) {
    if (const Value* data = payload.find("artworkData"); data && data->kind == MRValueData) {
      // 12 bytes make 16 base64 characters without padding. The count printed is that of the raw
      // bytes, not of their encoded text.
      std::string head = base64(data->bytes.substr(0, 12));
      json["artworkData"] = "<" + head + "... " + std::to_string(data->bytes.size()) + " bytes...>";
    }
  }
  return json;
}

}  // namespace kestrine
