#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include "shell/window.hpp"

namespace {

using tw::json::Value;
using tw::shell::Request;
using tw::shell::Responder;

Request request_with(std::string command, std::string args_json) {
  Request request;
  request.command = std::move(command);
  request.args = *tw::json::parse(args_json);
  return request;
}

TEST(Responder, AnswersOnceAndDroppedMeansRequestDropped) {
  std::vector<std::string> answers;
  auto sink = [&](tw::Result<Value> answer) { answers.push_back(tw::shell::reply_text(answer)); };
  {
    Responder responder(sink);
    responder.resolve(Value(1));
    responder.reject("late");  // ignored: answered already
    EXPECT_TRUE(responder.answered());
  }
  { Responder dropped(sink); }
  {
    Responder moved_from(sink);
    Responder target = std::move(moved_from);
    target.reject("boom");
  }
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"ok":true,"value":1})",
                                               R"({"ok":false,"error":"request dropped"})",
                                               R"({"ok":false,"error":"boom"})"}));
}

TEST(Arguments, MissingAndInvalidUseTheShellTexts) {
  Request request = request_with("fit_mixer", R"({"height": 10, "nothing": null})");
  auto height = tw::shell::arg(request, "height");
  ASSERT_TRUE(height.ok());
  EXPECT_EQ((*height)->as_double(), 10.0);
  EXPECT_TRUE(tw::shell::arg(request, "nothing").ok());  // present, even as null
  auto missing = tw::shell::arg(request, "Height");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "command fit_mixer missing required key Height");
  EXPECT_EQ(tw::shell::invalid_args("height", "fit_mixer", "invalid type: string \"x\"").text,
            "invalid args `height` for command `fit_mixer`: invalid type: string \"x\"");
  EXPECT_EQ(tw::shell::command_not_found("Get_status").text, "Command Get_status not found");
}

TEST(PageMessages, ReadsInvokeAndEventsAndRejectsTheRest) {
  auto invoke = tw::shell::parse_page_message(
      R"({"kind":"invoke","command":"x","args":{"a":1},"key":"k","realm":"r1"})");
  ASSERT_TRUE(invoke.ok());
  EXPECT_EQ(invoke->command, "x");
  EXPECT_EQ(tw::json::write(invoke->args), R"({"a":1})");
  EXPECT_EQ(invoke->key, "k");
  EXPECT_EQ(invoke->realm, "r1");
  auto no_args = tw::shell::parse_page_message(R"({"kind":"invoke","command":"x","realm":"r"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_TRUE(no_args->args.is_object());
  auto events = tw::shell::parse_page_message(R"({"kind":"events","realm":"r"})");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->kind, tw::shell::PageMessage::Kind::Events);
  for (const char* bad :
       {"", "[]", R"({"kind":"invoke","realm":"r"})", R"({"kind":"other","realm":"r"})",
        R"({"kind":"invoke","command":1,"realm":"r"})",
        R"({"kind":"invoke","command":"x","args":[1],"realm":"r"})", R"({"kind":"events"})",
        R"({"kind":"events","realm":""})", R"({"kind":"events","realm":7})"}) {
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
  EXPECT_EQ(realms.admit("third"), Verdict::Stale);
  EXPECT_EQ(realms.admit("fourth"), Verdict::Fresh);
}

TEST(Replies, AreJsonTextsTheStaleOneMarked) {
  EXPECT_EQ(tw::shell::reply_text(Value(1)), R"({"ok":true,"value":1})");
  EXPECT_EQ(tw::shell::reply_text(tw::Error{"no"}), R"({"ok":false,"error":"no"})");
  auto stale = tw::json::parse(tw::shell::stale_reply_text());
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->find("ok")->as_bool());
  EXPECT_TRUE(stale->find("stale")->as_bool());
}

TEST(Origin, OnlyTheAppsOwnOriginCounts) {
  for (const char* uri : {"tunewell://localhost", "tunewell://localhost/",
                          "tunewell://localhost/index.html", "tunewell://localhost?x"}) {
    EXPECT_TRUE(tw::shell::is_own_origin(uri)) << uri;
  }
  for (const char* uri :
       {"tunewell://localhost.evil.com/", "tunewell://localhost:80/", "tunewell://other/",
        "https://localhost/", "about:blank", "tunewell://localhostx", ""}) {
    EXPECT_FALSE(tw::shell::is_own_origin(uri)) << uri;
  }
}

TEST(PageScript, CarriesTheLabelAsAStringLiteral) {
  std::string script = tw::shell::page_api_script("mi\"xer", "tunewell", "k\"1");
  EXPECT_NE(script.find(R"(label: "mi\"xer")"), std::string::npos);
  EXPECT_NE(script.find(R"(const key = "k\"1";)"), std::string::npos);
  EXPECT_NE(script.find(R"(window.webkit.messageHandlers["tunewell"])"), std::string::npos);
}

TEST(Window, UserAgentNamesThePlatformItRunsOn) {
  const std::string mac =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/16.0 Safari/605.1.15";
  EXPECT_EQ(tw::shell::platform_user_agent(mac),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/16.0 Safari/605.1.15");
  const std::string linux_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  EXPECT_EQ(tw::shell::platform_user_agent(linux_agent), linux_agent);
  EXPECT_EQ(tw::shell::platform_user_agent("odd (Mac OS X"), "odd (Mac OS X");
}

}  // namespace
