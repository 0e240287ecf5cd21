// The engine's records for the front end against the example records that
// the front end's tests read too.
#include <gtest/gtest.h>

#include "common/records.hpp"
#include "engine/session_json.hpp"

namespace tunewell {
namespace {

using tw::test::example_record;
using tw::test::shape_difference;

TEST(Records, NowPlayingHasTheShapeOfTheExample) {
  NowPlaying entry;
  entry.app_id = "chromium!tab42";
  entry.app_name = "Chromium";
  entry.app_icon = "data:image/png;base64,iVBORw0KGgo=";
  entry.title = "How tides work";
  entry.playing = true;
  entry.position_ms = 61000;
  entry.rate = 1.5;
  EXPECT_EQ(shape_difference(to_json(entry), example_record("now_playing")), "");
  // The nullable fields as the app leaves them: the artist is always a text.
  NowPlaying bare;
  const tw::json::Value written = to_json(bare);
  EXPECT_TRUE(written.find("appIcon")->is_null());
  EXPECT_TRUE(written.find("artist")->is_string());
  EXPECT_TRUE(written.find("rate")->is_null());
}

TEST(Records, MediaActionHasTheShapeOfTheExample) {
  ActionReport report{"Jumped forward 30s", "mpv", std::nullopt};
  EXPECT_EQ(shape_difference(to_json(report), example_record("media_action")), "");
}

TEST(Records, ShapeDifferencesNameThePlace) {
  auto parse = [](std::string_view text) { return *tw::json::parse(text); };
  const auto example = parse(R"({"a": null, "b": [{"c": 1}]})");
  EXPECT_EQ(shape_difference(parse(R"({"a": null, "b": [{"c": 2.5}]})"), example), "");
  EXPECT_EQ(shape_difference(parse(R"({"a": "x", "b": []})"), example),
            "$.a: text, the example has null");
  EXPECT_EQ(shape_difference(parse(R"({"b": [], "a": null})"), example),
            "$: keys b,a, the example has a,b");
  EXPECT_EQ(shape_difference(parse(R"({"a": null, "b": [{"c": "1"}]})"), example),
            "$.b[0].c: text, the example has number");
}

}  // namespace
}  // namespace tunewell
