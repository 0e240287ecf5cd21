/*
 * Checks the parts of the shell that can be tested without opening a window. The first tests
 * follow a page's call: its message is parsed, its realm and origin are judged, its arguments are
 * looked up, and a Responder carries the answer back. The others cover the script given to the
 * page, the user agent, the rounded window shape, the choice of dark mode and the monitor area
 * left free by docks. Most of them run tables of cases, with SCOPED_TRACE naming the case that
 * failed.
 */
#include "shell/ipc.hpp"
#include "shell/page_api.hpp"

#include <gtest/gtest.h>

#include "shell/appearance.hpp"
#include "shell/window.hpp"

namespace {

using tw::json::Value;
using tw::shell::Request;
using tw::shell::Responder;

Request request_with(std::string command, std::string args_json) {
  Request request;
  request.command = std::move(command);
  // The parse result is dereferenced unchecked, so args_json must be valid JSON.
  request.args = *tw::json::parse(args_json);
  return request;
}

TEST(Responder, AnswersOnceAndDroppedMeansRequestDropped) {
  // Responders report through the sink even from their destructors, so this vector has to outlive
  // them.
  std::vector<std::string> answers;
  auto sink = [&](tw::Result<Value> answer) {
    answers.push_back(answer ? "value " + tw::json::write(*answer) : "error " + answer.error());
  };
  {
    // Leaving this scope must add nothing, since the responder has answered. The one dropped
    // unanswered in the next scope reports an error instead, so a caller is not left waiting.
    Responder responder(sink);
    responder.resolve(Value(1));
    responder.reject("late");  // ignored: answered already
    EXPECT_TRUE(responder.answered());
  }
  { Responder dropped(sink); }
  {
    Responder moved_from(sink);
    // The duty to answer moves along with the object. If moved_from still held it, its destructor
    // would add a further "error request dropped" to the list.
    Responder target = std::move(moved_from);
    target.reject("boom");
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"value 1", "error request dropped", "error boom"}));
}

TEST(Arguments, MissingAndInvalidUseTheShellTexts) {
  Request request = request_with("fit_mixer", R"({"height": 10, "nothing": null})");
  auto height = tw::shell::arg(request, "height");
  ASSERT_TRUE(height.ok());
  EXPECT_EQ((*height)->as_double(), 10.0);
  EXPECT_TRUE(tw::shell::arg(request, "nothing").ok());  // present, even as null
  // Keys are case-sensitive: "height" is present, "Height" is not.
  auto missing = tw::shell::arg(request, "Height");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "command fit_mixer missing required key Height");
  EXPECT_EQ(tw::shell::invalid_args("height", "fit_mixer", "invalid type: string \"x\"").text,
            "invalid args `height` for command `fit_mixer`: invalid type: string \"x\"");
  EXPECT_EQ(tw::shell::command_not_found("Get_status").text, "Command Get_status not found");
}

TEST(PageMessages, ReadsInvokeAndListenAndRejectsTheRest) {
  auto invoke = tw::shell::parse_page_message(
      R"({"kind":"invoke","command":"x","args":{"a":1},"key":"k","realm":"r1"})");
  ASSERT_TRUE(invoke.ok());
  EXPECT_EQ(invoke->command, "x");
  EXPECT_EQ(tw::json::write(invoke->args), R"({"a":1})");
  EXPECT_EQ(invoke->key, "k");
  EXPECT_EQ(invoke->realm, "r1");
  // Left-out args become an empty object, so code that looks up keys need not handle their
  // absence. An args value that is not an object, such as the [1] below, is refused.
  auto no_args = tw::shell::parse_page_message(R"({"kind":"invoke","command":"x","realm":"r"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_TRUE(no_args->args.is_object());
  auto listen = tw::shell::parse_page_message(R"({"kind":"listen","key":"k","realm":"r"})");
  ASSERT_TRUE(listen.ok());
  EXPECT_EQ(listen->kind, tw::shell::PageMessage::Kind::Listen);
  // The bad messages cover text that is not JSON, a top level that is not an object, an unknown
  // kind, a command that is missing or not a string, and a realm that is missing, empty or not a
  // string.
  for (const char* bad :
       {"", "[]", R"({"kind":"invoke","realm":"r"})", R"({"kind":"other","realm":"r"})",
        R"({"kind":"invoke","command":1,"realm":"r"})",
        R"({"kind":"invoke","command":"x","args":[1],"realm":"r"})", R"({"kind":"listen"})",
        R"({"kind":"events","realm":"r"})", R"({"kind":"listen","realm":""})",
        R"({"kind":"listen","realm":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tw::shell::parse_page_message(bad).ok());
  }
}

// A reload leaves the old page's script running for a while: its calls must
// neither take the new page's place nor get it back by asking again.
TEST(PageRealms, TheNewestPageIsCurrentAndReplacedOnesStayStale) {
  using Verdict = tw::shell::PageRealms::Verdict;
  tw::shell::PageRealms realms;
  struct Step {
    const char* realm;
    Verdict verdict;
  };
  // The order matters, because a verdict depends on the realms seen before. Once "second" has been
  // admitted, "first" is stale, and asking again does not displace "second", which is still
  // Current on its next call.
  const Step steps[] = {
      {"first", Verdict::Fresh}, {"first", Verdict::Current},  {"second", Verdict::Fresh},
      {"first", Verdict::Stale}, {"second", Verdict::Current}, {"first", Verdict::Stale},
      {"third", Verdict::Fresh}, {"second", Verdict::Stale},   {"third", Verdict::Current},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.realm);
    EXPECT_EQ(realms.admit(step.realm), step.verdict);
  }
  // The web process ended: the page that comes back is new, the old one stale.
  realms.retire();
  // "third" was the current realm until retire(), so without that call this would be Current.
  EXPECT_EQ(realms.admit("third"), Verdict::Stale);
  EXPECT_EQ(realms.admit("fourth"), Verdict::Fresh);
}

TEST(Origin, OnlyTheAppsOwnOriginCounts) {
  for (const char* uri : {"tunewell://localhost", "tunewell://localhost/",
                          "tunewell://localhost/index.html", "tunewell://localhost?x"}) {
    EXPECT_TRUE(tw::shell::is_own_origin(uri)) << uri;
  }
  // Comparing just the prefix would accept localhost.evil.com, localhostx and localhost:80. After
  // the host, the accepted samples end or go on with a slash or a question mark.
  for (const char* uri :
       {"tunewell://localhost.evil.com/", "tunewell://localhost:80/", "tunewell://other/",
        "https://localhost/", "about:blank", "tunewell://localhostx", ""}) {
    EXPECT_FALSE(tw::shell::is_own_origin(uri)) << uri;
  }
}

// The page script gets this window's values as one JSON object, however
// they are spelt.
TEST(PageScript, RunsTheEmbeddedScriptWithTheWindowsValues) {
  // The label and the key each contain a quotation mark, which would end the string early in the
  // script if it were inserted unescaped.
  std::string script = tw::shell::page_api_script("mi\"xer", "tunewell", "k\"1");
  EXPECT_NE(script.find("(function install(window, config) {"), std::string::npos);
  EXPECT_NE(
      script.find(R"(install(window, {"label":"mi\"xer","handler":"tunewell","key":"k\"1"});)"),
      std::string::npos)
      << script.substr(script.size() - 200);
}

TEST(Window, UserAgentNamesThePlatformItRunsOn) {
  const std::string mac =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/16.0 Safari/605.1.15";
  // The parenthesised platform part is replaced; the engine and version parts after it must stay
  // as they were.
  EXPECT_EQ(tw::shell::platform_user_agent(mac),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/16.0 Safari/605.1.15");
  const std::string linux_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  EXPECT_EQ(tw::shell::platform_user_agent(linux_agent), linux_agent);
  // With no closing parenthesis there is no complete platform part to replace, so the text comes
  // back unchanged.
  EXPECT_EQ(tw::shell::platform_user_agent("odd (Mac OS X"), "odd (Mac OS X");
}

// Rows of a rounded region as (first column, width), from the top.
std::vector<std::pair<int, int>> rows_of(cairo_region_t* region, int height) {
  std::vector<std::pair<int, int>> rows;
  for (int y = 0; y < height; ++y) {
    // A row that no rectangle covers keeps -1 and 0, which no real row can produce.
    int first = -1, width = 0;
    for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      // The lower bound is exclusive: a rectangle with y 0 and height 3 covers rows 0 to 2. A
      // later rectangle on the same row would overwrite an earlier one, so this suits shapes with
      // a single span per row.
      if (r.y <= y && y < r.y + r.height) first = r.x, width = r.width;
    }
    rows.emplace_back(first, width);
  }
  return rows;
}

TEST(Window, RoundedCornersCutEveryCornerAlike) {
  // The caller owns the returned region and has to destroy it. With height 30 and radius 12, the
  // corners take rows 0 to 11 and 18 to 29, and the rows between are straight.
  cairo_region_t* region = tw::shell::rounded_region(40, 30, 12);
  auto rows = rows_of(region, 30);
  cairo_region_destroy(region);
  EXPECT_GT(rows.front().first, 5);            // the corner is cut deep at the edge
  EXPECT_EQ(rows[12], std::make_pair(0, 40));  // full width past the radius
  for (int y = 0; y < 30; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(rows[y], rows[29 - y]);                   // top and bottom alike
    // The right margin is 40 - first - width, so it equals the left one exactly when this sum is
    // 40. A row that starts at column 3 must be 34 wide: 3 * 2 + 34 = 40.
    EXPECT_EQ(rows[y].first * 2 + rows[y].second, 40);  // left and right alike
    if (y > 0 && y < 12) {
      // Going down through the top corner, the left margin may shrink or stay the same but must
      // not grow.
      EXPECT_LE(rows[y].first, rows[y - 1].first);
    }
  }
  // A radius larger than half the window is cut down to it.
  region = tw::shell::rounded_region(10, 100, 12);
  rows = rows_of(region, 100);
  cairo_region_destroy(region);
  // The width of 10 allows a radius of at most 5, so row 50 is far from both corners and must span
  // the full width.
  EXPECT_EQ(rows[50], std::make_pair(0, 10));
  EXPECT_GT(rows[0].second, 0);
}

TEST(Appearance, ThePortalsPreferenceWinsWhereItStatesOne) {
  struct Case {
    // The portal's 1 asks for dark and 2 for light, and both override the GTK setting. No answer,
    // 0 for no preference, and a value outside the known ones such as 7 fall back to GTK.
    std::optional<std::uint32_t> portal;
    bool gtk, dark;
  } cases[] = {
      {std::nullopt, false, false},
      {std::nullopt, true, true},
      {0u, true, true},
      {0u, false, false},
      {1u, false, true},
      {2u, true, false},
      {7u, true, true},
  };
  for (const Case& c : cases) {
    // -1 stands for a portal that gave no answer, since the real values are unsigned.
    SCOPED_TRACE(c.portal ? static_cast<int>(*c.portal) : -1);
    EXPECT_EQ(tw::shell::prefer_dark(c.portal, c.gtk), c.dark);
  }
}

TEST(Monitor, StrutsTakeTheirEdgeOfTheMonitorsTheyReach) {
  using tw::shell::PhysicalRect;
  using tw::shell::Strut;
  // Two 1280x800 monitors side by side on a 2560x800 screen.
  const tw::shell::PhysicalSize screen{2560, 800};
  const PhysicalRect left{{0, 0}, {1280, 800}}, right{{1280, 0}, {1280, 800}};
  // The twelve numbers follow the order of _NET_WM_STRUT_PARTIAL: the depths at left, right, top
  // and bottom, then a start and end for each of these edges. Ends are inclusive, so 0 to 1279 is
  // the full width of the left monitor.
  const Strut top_bar_left{0, 0, 30, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
  const Strut bottom_bar_all{0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 2559};
  // Depths are measured from the edge of the whole screen, not of a monitor. This dock starts at
  // column 2560 - 64 = 2496, which leaves the right monitor 2496 - 1280 = 1216 columns and does
  // not reach the left one.
  const Strut right_dock{0, 64, 0, 0, 0, 0, 0, 799, 0, 0, 0, 0};
  // 500 from the top and 500 from the bottom exceed the height of 800. No usable area would
  // remain, so the monitor's full area is expected back.
  const Strut everything{0, 0, 500, 500, 0, 0, 0, 0, 0, 2559, 0, 2559};
  struct Case {
    const char* what;
    PhysicalRect area;
    std::vector<Strut> struts;
    // Struts add up: with the top and bottom bars together the height is 800 - 30 - 40 = 730,
    // starting at y 30.
    PhysicalRect free;
  } cases[] = {
      {"none", left, {}, left},
      {"a top bar on its monitor", left, {top_bar_left}, {{0, 30}, {1280, 770}}},
      {"a top bar on the other monitor", right, {top_bar_left}, right},
      {"a bottom bar across both", right, {bottom_bar_all}, {{1280, 0}, {1280, 760}}},
      {"top and bottom", left, {top_bar_left, bottom_bar_all}, {{0, 30}, {1280, 730}}},
      {"a dock at the screen's right edge", right, {right_dock}, {{1280, 0}, {1216, 800}}},
      {"a dock at the screen's right edge, left monitor", left, {right_dock}, left},
      {"struts that leave nothing: ignored", left, {everything}, left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tw::shell::free_of_struts(c.area, screen, c.struts), c.free);
  }
}

}  // namespace
