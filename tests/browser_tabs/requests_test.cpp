/*
 * Follows a request from the hub's tab lists to a session id, into one connection's outbox, and
 * back through an answer frame to the waiting caller. No socket is involved: the Hub helper keeps
 * the outboxes, so a test reads what would be sent and feeds answers in itself. Connections and
 * requests draw their numbers from one counter, so the order of calls decides the expected ids:
 * two connections take 1 and 2, and the first request is media-3.
 */
#include "browser_tabs/requests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "browser_tabs/messages.hpp"
#include "engine/sessions.hpp"

namespace tunewell {
namespace {

using namespace std::chrono_literals;
using tw::json::Value;

MediaTab tab(uint64_t id, std::string title = "t") {
  MediaTab t;
  t.tab_id = id;
  t.title = std::move(title);
  return t;
}

struct Hub {
  TabHub hub;
  uint64_t add(std::string label, std::vector<MediaTab> tabs) {
    auto outbox = std::make_shared<Outbox>();
    uint64_t id = add_connection(hub, outbox);
    outboxes[id] = outbox;
    auto& c = hub.connections.at(id);
    // Label and tabs are set directly, not through a report, so a test can use any label without
    // the steps of frame handling.
    c.browser_label = std::move(label);
    c.tabs = std::make_shared<const std::vector<MediaTab>>(std::move(tabs));
    return id;
  }
  std::deque<std::string> sent(uint64_t id) { return outboxes.at(id)->take_all(); }
  std::map<uint64_t, std::shared_ptr<Outbox>> outboxes;
};

std::vector<std::string> ids(const std::vector<TabSession>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(TabSnapshot, KeysAndByteOrder) {
  Hub h;
  h.add("chrome", {tab(9), tab(10)});
  h.add("brave", {tab(9)});
  h.add("edge", {tab(1)});
  h.add("", {tab(4)});
  h.add("chrome", {tab(2, "second window")});
  // The order is by bytes, not by number: "tab10" comes before "tab2", and that before "tab9". An
  // empty label becomes "browser", "edge" becomes "msedge", and the tabs of both chrome
  // connections stand under one name.
  EXPECT_EQ(ids(tab_snapshot(h.hub)),
            (std::vector<std::string>{"brave!tab9", "browser!tab4", "chrome!tab10", "chrome!tab2",
                                      "chrome!tab9", "msedge!tab1"}));
  const std::vector<TabSession> snapshot = tab_snapshot(h.hub);
  auto found = find_tab(snapshot, "chrome!tab2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tab.title, "second window");
  EXPECT_FALSE(find_tab(snapshot, "chrome!tab02"));
  EXPECT_FALSE(find_tab(snapshot, "edge!tab1"));
}

TEST(TabRequest, EnvelopeTargetAndRequestNumbers) {
  Hub h;
  uint64_t chrome = h.add("chrome", {tab(12)});  // connection 1
  uint64_t edge = h.add("edge", {tab(7)});       // connection 2

  // Nobody answers: the request is sent, waits, and gives up.
  Value seek = Value::object();
  seek.set("action", "seek");
  seek.set("positionMs", 83000);
  seek.set("tabId", 99);  // replaced by the session's tab
  auto result = tab_request(h.hub, "chrome!tab12", seek, 10ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the tab didn't answer");
  EXPECT_EQ(
      h.sent(chrome),
      std::deque<std::string>{
          R"({"id":"media-3","payload":{"action":"seek","positionMs":83000,"tabId":12},"type":"media.control","v":1})"});
  EXPECT_TRUE(h.hub.pending.empty());

  // Failures that find no tab still use up a number; a null payload
  // becomes {tabId}; edge is reached only as msedge.
  struct Case {
    const char* session;
  } missing[] = {{"edge!tab7"}, {"chrome!tab"}, {"chrome!tab+"}, {"chrome!tabx"}, {"chrome!tab13"}};
  // Of these five, edge!tab7 and chrome!tab13 have a readable tab number but match no tab; they
  // account for media-4 and media-5. The other three have no number to look up and use none, which
  // is why the next request is media-6.
  for (const Case& c : missing) {
    auto r = tab_request(h.hub, c.session, Value(), 10ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("{} has no media session anymore", c.session));
  }
  (void)tab_request(h.hub, "msedge!tab+7", Value(), 10ms);
  // "tab+7" is read as the number 7, so the request accepts a spelling that isn't the exact
  // session id.
  EXPECT_EQ(h.sent(edge),
            std::deque<std::string>{
                R"({"id":"media-6","payload":{"tabId":7},"type":"media.control","v":1})"});
  EXPECT_TRUE(h.sent(chrome).empty());
}

TEST(TabRequest, ClosedConnectionAndAnswers) {
  Hub h;
  uint64_t chrome = h.add("chrome", {tab(1)});
  h.outboxes.at(chrome)->close();
  auto closed = tab_request(h.hub, "chrome!tab1", Value::object(), 10ms);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "chrome!tab1 has no media session anymore");
  EXPECT_TRUE(h.hub.pending.empty());
  // The closed connection has to go first, or two connections would claim chrome!tab1.
  h.hub.connections.erase(chrome);

  uint64_t live = h.add("chrome", {tab(1)});
  // tab_request blocks its caller, so the answer has to come from another thread. That thread
  // polls the outbox for about a second (500 times 2 ms), well within the 5 s wait, and copies the
  // request's id into the frame.
  auto answer_with = [&](const char* frame) {
    std::thread answerer([&] {
      for (int i = 0; i < 500; ++i) {
        auto texts = h.sent(live);
        if (!texts.empty()) {
          auto id = *tw::json::parse(texts.front())->find("id");
          handle_frame_text(h.hub, live, fmt::format(fmt::runtime(frame), id.as_string()));
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto result = tab_request(h.hub, "chrome!tab1", tab_action_payload({"pause", {}, {}}), 5s);
    answerer.join();
    return result;
  };
  EXPECT_TRUE(answer_with(R"({{"type":"ok","id":"{}"}})"));
  auto failed = answer_with(R"({{"type":"error","id":"{}","payload":{{"error":"not_seekable"}}}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the tab can't seek");
  EXPECT_TRUE(h.hub.pending.empty());
}

TEST(TabRequest, ActionPayloads) {
  EXPECT_EQ(tw::json::write(tab_action_payload({"seek", 1500, {}})),
            R"({"action":"seek","positionMs":1500})");
  EXPECT_EQ(tw::json::write(tab_action_payload({"setRate", {}, 1.5})),
            R"({"action":"setRate","rate":1.5})");
  EXPECT_EQ(tw::json::write(tab_action_payload({"focus", {}, {}})), R"({"action":"focus"})");
}

}  // namespace
}  // namespace tunewell
