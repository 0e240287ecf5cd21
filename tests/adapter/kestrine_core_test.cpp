// The adapter's pure parts: payload building, the mandatory-key test, JSON
// cleaning, stream diffs and parameter parsing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "params.hpp"
#include "payload.hpp"
#include "stream_diff.hpp"
#include "value.hpp"

namespace kestrine {
namespace {

// Stores the pairs flat: pair i has its key at items[2*i] and its value at items[2*i+1], in the
// order given. Nothing is checked, so a test can put in a key that isn't text. Tests that edit a
// dictionary by index rely on this layout.
Value dict(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.kind = MRValueDict;
  for (auto& [k, val] : entries) {
    v.items.push_back(k);
    v.items.push_back(val);
  }
  return v;
}

Value url(std::string text) {
  Value v = Value::text(std::move(text));
  v.kind = MRValueURL;
  return v;
}

// Stands for a value with no JSON form. The description kept in bytes is what sanitize prints when
// it drops the value, such as "<blob> (object)".
Value other(std::string description) {
  Value v;
  v.kind = MRValueOther;
  v.bytes = std::move(description);
  return v;
}

// Standard error written while `fn` runs.
template <class F>
std::string captured_stderr(F fn) {
  // Text still buffered from before must go to the real standard error, or it would turn up in the
  // captured string.
  std::fflush(stderr);
  int saved = dup(2);
  FILE* tmp = std::tmpfile();
  dup2(fileno(tmp), 2);
  fn();
  // Pushes out what fn wrote while descriptor 2 still points at the temporary file; after the next
  // dup2 it would go to the real standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The duplicated descriptor shares its file offset with tmp, so after fn's writes the offset
  // stands at the end and a read would find nothing.
  std::rewind(tmp);
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, tmp)) > 0) out.append(buffer, n);
  std::fclose(tmp);
  return out;
}

// The common starting point of the payload tests. Several of them edit info by position, so the
// order of the pairs matters: Title is at items 0 and 1, Timestamp at 6 and 7, and the
// PlaybackRate value at 9. A new pair belongs at the end.
Session playing_session() {
  Session s;
  s.bundle_id = "mpv";
  s.pid = 812;
  s.playing = true;
  s.info = dict({{Value::text("Title"), Value::text("Song")},
                 {Value::text("Duration"), Value::real(200)},
                 {Value::text("ElapsedTime"), Value::real(10)},
                 {Value::text("Timestamp"), Value::date(1000)},
                 {Value::text("PlaybackRate"), Value::real(2)},
                 {Value::text("ArtworkMIMEType"), Value::text("image/png")},
                 {Value::text("ArtworkData"), Value::data("\x89PNG")}});
  return s;
}

TEST(Payload, CopiesInfoKeysInOrderAfterTheIdentifiers) {
  Session s = playing_session();
  s.parent_id = "mpv.parent";
  // Sanitizing turns the raw values into text: the date 1000 s becomes 00:16:40, and the four
  // artwork bytes become base64. PlaybackRate stands before the artwork in info but comes out
  // last, so the key order is the one build_payload sets.
  Json json = sanitize(build_payload(s, {}, 1000));
  EXPECT_EQ(json.dump(),
            R"({"bundleIdentifier":"mpv","parentApplicationBundleIdentifier":"mpv.parent",)"
            R"("processIdentifier":812,"playing":true,"title":"Song","duration":200.0,)"
            R"("elapsedTime":10.0,"timestamp":"1970-01-01T00:16:40Z",)"
            R"("artworkMimeType":"image/png","artworkData":"iVBORw==","playbackRate":2.0})");
}

// The position is carried forward from the timestamp: at time 1005, with a stamp of 1000 and 10 s
// elapsed, rate 2 gives 10 + 5 * 2 = 20. A zero, negative or NaN rate leaves it at the stored 10.
TEST(Payload, ElapsedTimeNowExtrapolatesByTheRate) {
  struct Case {
    double rate;
    double expected;
  } cases[] = {{2, 10 + 5 * 2}, {0, 10}, {-1, 10}, {std::nan(""), 10}};
  for (const auto& c : cases) {
    Session s = playing_session();
    s.info->items[9] = Value::real(c.rate);  // PlaybackRate
    PayloadOptions o;
    o.now = true;
    Dict payload = build_payload(s, o, 1005);
    ASSERT_NE(payload.find("elapsedTimeNow"), nullptr);
    EXPECT_DOUBLE_EQ(payload.find("elapsedTimeNow")->number, c.expected) << c.rate;
    // Placed right after elapsedTime.
    EXPECT_EQ(payload.entries()[6].first, "elapsedTimeNow");
  }
  Session no_stamp = playing_session();
  // Removes the Timestamp key together with its value, so the remaining items still pair up. With
  // no stamp there is no time to count from, and the key is left out instead of repeating
  // elapsedTime.
  no_stamp.info->items.erase(no_stamp.info->items.begin() + 6, no_stamp.info->items.begin() + 8);
  PayloadOptions o;
  o.now = true;
  EXPECT_EQ(build_payload(no_stamp, o, 1005).find("elapsedTimeNow"), nullptr);
}

// The microsecond keys replace the ones in seconds instead of joining them. At 1001.5 the stamp is
// 1.5 s old, so at rate 2 the position is 10 + 3 = 13 s, or 13000000.
TEST(Payload, MicrosAndNoArtwork) {
  PayloadOptions o;
  o.now = true;
  o.micros = true;
  o.no_artwork = true;
  Json json = sanitize(build_payload(playing_session(), o, 1001.5));
  EXPECT_EQ(json["durationMicros"], 200000000);
  EXPECT_EQ(json["elapsedTimeMicros"], 10000000);
  EXPECT_EQ(json["elapsedTimeNowMicros"], 13000000);
  EXPECT_EQ(json["timestampEpochMicros"], 1000000000);
  for (const char* gone : {"duration", "elapsedTime", "elapsedTimeNow", "timestamp",
                           "artworkMimeType", "artworkData"}) {
    EXPECT_FALSE(json.contains(gone)) << gone;
  }
}

// A payload is kept only with a process and a title. Pid 0 counts as no process, and an empty or
// null title counts as a missing one. With allow_missing_title an absent or empty title passes.
TEST(Payload, MandatoryKeys) {
  struct Case {
    const char* name;
    void (*change)(Session&);
    bool allow_missing_title;
    bool kept;
  } cases[] = {
      {"complete", [](Session&) {}, false, true},
      {"no artist or album is fine", [](Session&) {}, false, true},
      {"no process", [](Session& s) { s.pid = 0; }, false, false},
      {"no title",
       [](Session& s) { s.info->items.erase(s.info->items.begin(), s.info->items.begin() + 2); },
       false, false},
      {"no title allowed",
       [](Session& s) { s.info->items.erase(s.info->items.begin(), s.info->items.begin() + 2); },
       true, true},
      {"empty title", [](Session& s) { s.info->items[1] = Value::text(""); }, false, false},
      {"empty title allowed", [](Session& s) { s.info->items[1] = Value::text(""); }, true, true},
      {"null title", [](Session& s) { s.info->items[1] = Value{}; }, false, false},
      {"no info", [](Session& s) { s.info.reset(); }, false, false},
  };
  for (const auto& c : cases) {
    // Each case changes its session in place, so it needs a fresh one.
    Session s = playing_session();
    c.change(s);
    EXPECT_EQ(passes_mandatory(build_payload(s, {}, 0), c.allow_missing_title), c.kept) << c.name;
  }
}

TEST(Payload, HumanReadableShortensArtwork) {
  PayloadOptions o;
  o.human_readable = true;
  Json json = payload_json(build_payload(playing_session(), o, 0), o);
  // The count is of the raw bytes, 4 here, not of the 8 base64 characters they encode to.
  EXPECT_EQ(json["artworkData"], "<iVBORw==... 4 bytes...>");
}

// Values JSON can't hold are dropped one by one, each with a line on standard error, and the rest
// survives. A real null is kept, while NaN and infinity are dropped. A dictionary that loses its
// only entry stays as {}, and a fractional date is cut to the whole second.
TEST(Sanitize, CleansValuesAndReportsWhatItDrops) {
  Value arr;
  arr.kind = MRValueArray;
  arr.items = {Value::int64(1), other("<blob>"), Value::real(INFINITY)};
  Value top_array = arr;
  Value info = dict({
      {Value::text("text"), Value::text("a")},
      {Value::text("date"), Value::date(86400.9)},
      {Value::text("url"), url("https://example.org/a.png")},
      {Value::text("data"), Value::data("hi")},
      {Value::text("null"), Value{}},
      {Value::text("nan"), Value::real(std::nan(""))},
      {Value::int64(7), Value::text("numeric key")},
      {Value::text("list"), arr},
      {Value::text("nested"), dict({{Value::text("x"), other("<thing>")}})},
  });
  std::optional<Json> json;
  std::string err = captured_stderr([&] { json = sanitize(info); });
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"text":"a","date":"1970-01-02T00:00:00Z","url":"https://example.org/a.png",)"
            R"("data":"aGk=","null":null,"list":[1],"nested":{}})");
  // Messages come in the order the values are visited. Array indexes are those of the input:
  // infinity is reported at index 2 although only one element is left in the output.
  EXPECT_EQ(err,
            "Invalid JSON value type in dictionary for key 'nan': nan (double)\n"
            "Invalid JSON key in dictionary: 7 (integer)\n"
            "Invalid JSON value type in array at index 1 under key 'list': <blob> (object)\n"
            "Invalid JSON value type in array at index 2 under key 'list': inf (double)\n"
            "Invalid JSON value type in dictionary for key 'x': <thing> (object)\n");
  // An array at the top has no key above it, so its messages lack the "under key" part.
  err = captured_stderr([&] { json = sanitize(top_array); });
  EXPECT_EQ(json->dump(), "[1]");
  EXPECT_EQ(err,
            "Invalid JSON value type in array at index 1: <blob> (object)\n"
            "Invalid JSON value type in array at index 2: inf (double)\n");
}

// The text form has four year digits, so dates are held between the first second of year 1 and the
// last of year 9999. 253402300800 is one second too late and gives the same text as 253402300799.
// Values such as 1e300 fit no integer type, so the limit has to be applied before any conversion
// to one.
TEST(Sanitize, DatesBeyondTheTextFormStopAtItsEnds) {
  const std::pair<double, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {253402300799.0, "9999-12-31T23:59:59Z"},
      {253402300800.0, "9999-12-31T23:59:59Z"},
      {1e300, "9999-12-31T23:59:59Z"},
      {-62135596800.0, "0001-01-01T00:00:00Z"},
      {-1e300, "0001-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(timestamp_text(seconds), text) << seconds;
  }
  // A player's info holding such a date still makes a payload.
  Session s = playing_session();
  // The title is a date here, which shows that a value is converted by its own kind and not by its
  // key.
  s.info = dict({{Value::text("Title"), Value::date(1e300)}});
  PayloadOptions o;
  EXPECT_EQ(payload_json(build_payload(s, o, 0), o)["title"], "9999-12-31T23:59:59Z");
}

TEST(Sanitize, Base64AndSerializeFailure) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // Bytes above 0x7F are negative where char is signed, so the encoder must treat them as
  // unsigned.
  EXPECT_EQ(base64("\xff\xfe\xfd\xfc"), "//79/A==");
  std::optional<std::string> text;
  // A lone 0xFF byte is not valid UTF-8, so the JSON can't be written out; serialize then returns
  // no text and reports the failure.
  std::string err = captured_stderr([&] { text = serialize(Json("\xff")); });
  EXPECT_FALSE(text);
  EXPECT_EQ(err.rfind("Failed to serialize JSON: ", 0), 0u);
}

// Two payloads are the same item when process, bundle, title, album and artist agree; only then is
// a diff sent. A diff carries new and changed keys, and a key that vanished is sent as null so
// that the receiver can tell it from an unchanged one. Equal payloads give no message at all.
TEST(StreamDiff, SameItemSendsChangesOnly) {
  Json a = Json::parse(R"({"processIdentifier":1,"bundleIdentifier":"mpv","title":"T",)"
                       R"("playing":true,"elapsedTime":1.0,"album":"A"})");
  Json b = Json::parse(R"({"processIdentifier":1,"bundleIdentifier":"mpv","title":"T",)"
                       R"("playing":false,"elapsedTime":1.0,"album":"A","duration":3.0})");
  EXPECT_EQ(stream_message(a, b, true)->dump(),
            R"({"type":"data","diff":true,"payload":{"playing":false,"duration":3.0}})");
  EXPECT_EQ(stream_message(b, a, true)->dump(),
            R"({"type":"data","diff":true,"payload":{"playing":true,"duration":null}})");
  EXPECT_FALSE(stream_message(a, a, true));
  // Without diffing, or for another item, the whole payload.
  EXPECT_EQ(stream_message(a, b, false)->at("diff"), false);
  EXPECT_EQ(stream_message(a, b, false)->at("payload"), b);
  for (const char* key : {"processIdentifier", "bundleIdentifier", "title", "album"}) {
    // Every key is changed on its own, so each one alone must be enough to force a whole payload.
    Json c = b;
    c[key] = "other";
    EXPECT_EQ(stream_message(a, c, true)->at("diff"), false) << key;
  }
  Json d = b;
  d["artist"] = "new";  // appears: another item
  EXPECT_EQ(stream_message(a, d, true)->at("diff"), false);
  // With no earlier payload there is nothing to compare with, so the first message is whole even
  // with diffing on.
  EXPECT_EQ(stream_message(std::nullopt, a, true)->at("diff"), false);
}

// Success leaves the error empty; failure leaves the value empty and names the parameter, function
// and position as passed in. A leading sign is accepted but needs digits after it. The last case
// is one above the largest 64-bit long, and gets its own message instead of "not an integer".
TEST(Params, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<long> value;
    std::string error;
  } cases[] = {
      {"12", 12, ""},
      {"-3", -3, ""},
      {"+4", 4, ""},
      {"", std::nullopt,
       "Parameter 'mode' for function 'shuffle' at position 0 is not an integer: ''"},
      {"1.5", std::nullopt,
       "Parameter 'mode' for function 'shuffle' at position 0 is not an integer: '1.5'"},
      {"-", std::nullopt,
       "Parameter 'mode' for function 'shuffle' at position 0 is not an integer: '-'"},
      {"9223372036854775808", std::nullopt,
       "Parameter 'mode' for function 'shuffle' at position 0 is too large to fit into a long "
       "integer: 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_long(c.text, "shuffle", 0, "mode");
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
  // An empty string means the number fits an int. The limits are tested right at the edge:
  // 2147483647 passes, and one more is too large.
  EXPECT_EQ(int_range_error(2147483647L, "send", 0, "command"), "");
  EXPECT_EQ(int_range_error(2147483648L, "send", 0, "command"),
            "Parameter 'command' for function 'send' at position 0 is too large to fit into an "
            "integer: 2147483648");
  EXPECT_EQ(int_range_error(-2147483649L, "send", 0, "command"),
            "Parameter 'command' for function 'send' at position 0 is too small to fit into an "
            "integer: -2147483649");
}

// A day is 24 * 60 * 60 * 1000 = 86400000 ms, and that value is still accepted. Negative numbers
// are refused here, although parse_long takes them, and so are numbers too long for a long.
TEST(Params, DelaysAreWholeMillisecondsUpToADay) {
  const std::pair<const char*, std::optional<long>> cases[] = {
      {"0", 0},
      {"250", 250},
      {"86400000", 86'400'000},
      {"86400001", std::nullopt},
      {"9300000000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_ms_option(text), ms) << text;
}

TEST(Params, OptionsReadDashesAsUnderscores) {
  setenv("KESTRINE_OPTION_bundle_id", "*", 1);
  // The value is empty on purpose: a flag is on when its variable exists, whatever it holds.
  setenv("KESTRINE_OPTION_now", "", 1);
  EXPECT_EQ(option("bundle-id"), "*");
  EXPECT_EQ(option("bundle_id"), "*");
  EXPECT_TRUE(flag("now"));
  EXPECT_FALSE(flag("micros"));
  // The environment belongs to the whole process, so variables left set would reach tests that run
  // later. EXPECT checks don't end the test, so this runs after a failed one too.
  unsetenv("KESTRINE_OPTION_bundle_id");
  unsetenv("KESTRINE_OPTION_now");
}

}  // namespace
}  // namespace kestrine
