// Kestrine's readers of outside input: the now-playing info that a player
// publishes (any value kind under any key) turned into a payload and its
// JSON, and the whole numbers of its parameters and options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.hpp"
#include "params.hpp"
#include "payload.hpp"
#include "value.hpp"

namespace {

// Keys a player's info may hold, a few unknown ones among them.
const char* const kKeys[] = {
    "Title",     "Artist",       "Album",       "Duration",        "ElapsedTime",
    "Timestamp", "PlaybackRate", "ArtworkData", "ArtworkMIMEType", "TrackNumber",
    "StartTime", "MediaType",    "Other"};

// Builds a value of any kind from the input, calling itself for array items and for dictionary
// keys and values. Once the input is used up every byte reads as 0, which picks MRValueNull, so
// nesting ends there.
kestrine::Value make_value(fuzz::Bytes& in, int depth) {
  kestrine::Value v;
  // The modulus equals the number of MRValueKind entries, so each kind can come up: a byte of 20
  // gives 9, a dictionary.
  const int kind = in.byte() % 11;
  v.kind = static_cast<MRValueKind>(kind);
  switch (v.kind) {
    case MRValueBool:
      v.integer = in.flag();
      break;
    case MRValueInt:
      v.integer = in.raw<std::int64_t>();
      break;
    case MRValueDouble:
    case MRValueDate:
      // The bytes are taken as they are, so NaN and infinities come up too.
      v.number = in.raw<double>();
      break;
    case MRValueString:
    case MRValueData:
    case MRValueURL:
    case MRValueOther:
      v.bytes = in.text();
      break;
    case MRValueArray:
    case MRValueDict: {
      // Containers at depths 0 to 4 get up to four entries; a deeper one stays empty, which bounds
      // the recursion.
      if (depth > 4) break;
      const int n = in.byte() % 5;
      for (int i = 0; i < n; ++i) {
        if (v.kind == MRValueDict) {
          // The key goes in before its value, so a dictionary of n pairs holds 2 * n items. The
          // flag picks either a text from kKeys or a key of any kind.
          kestrine::Value key = in.flag()
                                    ? kestrine::Value::text(kKeys[in.byte() % std::size(kKeys)])
                                    : make_value(in, depth + 1);
          v.items.push_back(std::move(key));
        }
        v.items.push_back(make_value(in, depth + 1));
      }
      break;
    }
    default:
      break;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::string number = in.text(24);
  auto parsed = kestrine::parse_long(number, "seek", 0, "position");
  if (parsed.value) (void)kestrine::int_range_error(*parsed.value, "seek", 0, "position");
  (void)kestrine::parse_ms_option(number);

  kestrine::PayloadOptions options;
  options.now = in.flag();
  options.micros = in.flag();
  options.no_artwork = in.flag();
  options.allow_missing_title = in.flag();
  options.human_readable = in.flag();
  kestrine::Session session;
  if (in.flag()) session.bundle_id = in.text();
  if (in.flag()) session.parent_id = in.text();
  session.pid = in.raw<int>();
  session.playing = in.flag();
  const double now = in.raw<double>();
  kestrine::Value info;
  info.kind = MRValueDict;
  // Each pass takes at least one byte and adds a key and a value, so the loop ends with the input
  // or at 32 pairs.
  while (!in.empty() && info.items.size() < 64) {
    info.items.push_back(kestrine::Value::text(kKeys[in.byte() % std::size(kKeys)]));
    info.items.push_back(make_value(in, 0));
  }
  session.info = std::move(info);

  const kestrine::Dict payload = kestrine::build_payload(session, options, now);
  (void)kestrine::passes_mandatory(payload, options.allow_missing_title);
  (void)kestrine::serialize(kestrine::payload_json(payload, options), options.human_readable);
  return 0;
}
