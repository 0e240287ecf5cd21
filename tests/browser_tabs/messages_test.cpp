/*
 * Checks the browser message layer without sockets, from raw text to hub state. The first tests
 * take the parts alone: a text becomes a frame, and a JSON value becomes a tab record or nothing.
 * Others push whole texts through handle_frame_text into a TabHub and look at the stored tabs and
 * label, the pending requests and the captured log lines. A connection has to be added before its
 * frames are handled, and since a report is compared with the one before it, the order of feeds
 * within a test matters.
 */
#include "browser_tabs/messages.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log.hpp"

namespace tunewell {
namespace {

using tw::json::Value;

// A valid tab as an object, with the fields given overriding.
std::string tab_json(uint64_t id, std::string extra = "") {
  // `extra` goes in right before the closing brace, so a non-empty one has to bring its own
  // leading comma. The doubled braces are fmt's way to write single ones.
  return fmt::format(
      R"({{"tabId":{},"url":"https://music.example/a","title":"Song {}","playing":true,)"
      R"("positionMs":5000,"durationMs":200000,"updatedAt":1700000000000,"canSeek":true,)"
      R"("canNext":false,"canPrev":false{}}})",
      id, id, extra);
}

// The same with another title and URL.
std::string tab_json(uint64_t id, const std::string& title, const std::string& url,
                     std::string extra = "") {
  std::string text = tab_json(id, std::move(extra));
  text.replace(text.find("https://music.example/a"), 23, url);
  // The old title's length depends on the id: "Song 12" is 7 characters. The new title goes in as
  // raw JSON, so the caller has to escape quotes and backslashes in it.
  text.replace(text.find("Song "), fmt::format("Song {}", id).size(), title);
  return text;
}

Value parse(const std::string& text) {
  return *tw::json::parse(text);
}

// A frame is an object, or an array of type, id and payload. An object may lack the id and carry
// unknown keys, but a repeated key, a type or id of the wrong kind, or a second value after it
// makes it unreadable. The array form needs the id's place: ["ok",null] passes, ["ok"] doesn't.
TEST(ReadFrame, ObjectsArraysAndBrokenFrames) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* id;  // nullptr: none
  } cases[] = {
      {R"({"v":1,"type":"ok","id":"media-3","payload":{}})", true, "ok", "media-3"},
      {R"(  {"type":"media.tabs","extra":[1,2]}  )", true, "media.tabs", nullptr},
      {R"({"type":"ok","id":null})", true, "ok", nullptr},
      {R"(["error","media-1",{"error":"x"}])", true, "error", "media-1"},
      {R"(["ok",null])", true, "ok", nullptr},
      {R"(["ok"])", false, "", nullptr},
      {R"({"type":"ok","type":"ok"})", false, "", nullptr},
      {R"({"type":7})", false, "", nullptr},
      {R"({"type":"ok","id":7})", false, "", nullptr},
      {R"({"id":"x"})", false, "", nullptr},
      {R"({"type":"ok"} {"type":"ok"})", false, "", nullptr},
      {"not json", false, "", nullptr},
      {"42", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = read_frame(c.text);
    ASSERT_EQ(frame.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->id.has_value(), c.id != nullptr);
    if (c.id) {
      EXPECT_EQ(*frame->id, c.id);
    }
  }
  EXPECT_EQ(read_frame(R"(["ok","i",{"a":1}])")->payload, parse(R"({"a":1})"));
  EXPECT_TRUE(read_frame(R"({"type":"ok"})")->payload.is_null());
}

TEST(MediaTabs, TheRecordItsDefaultsAndWhatRejectsATab) {
  auto tab = next_media_tab(parse(tab_json(4)), {});
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->tab_id, 4u);
  EXPECT_EQ(tab->artist, "");
  EXPECT_FALSE(tab->artwork_url);
  EXPECT_EQ(tab->playback_rate, 1.0);
  EXPECT_FALSE(tab->last_played_at);
  EXPECT_EQ(tab->duration_ms, 200000u);

  // The array form has no names and is read by position, fourteen values long: index 4 is the
  // artwork URL, 8 the playback rate, 9 updated_at and 10 last_played_at. updated_at is signed, so
  // -5 is kept as it is.
  auto as_array = next_media_tab(
      parse(R"([9,"u","t","a","https://art/x.png",false,1,null,2,-5,7,true,true,false])"), {});
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->tab_id, 9u);
  EXPECT_EQ(as_array->artwork_url, "https://art/x.png");
  EXPECT_EQ(as_array->playback_rate, 2.0);
  EXPECT_EQ(as_array->updated_at, -5);
  EXPECT_EQ(as_array->last_played_at, 7);
  EXPECT_TRUE(as_array->can_next);

  // Position gives the meaning, so one value too few or too many rejects the whole array instead
  // of shifting or filling fields.
  const char* rejected[] = {
      R"([9,"u","t","a",null,false,1,null,2,5,7,true,true])",          // 13 values
      R"([9,"u","t","a",null,false,1,null,2,5,7,true,true,false,1])",  // 15 values
      R"({"tabId":1})",
      R"(5)",
      R"("tab")",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(next_media_tab(parse(text), {}));
  }
  const char* broken_fields[] = {
      R"(,"tabId":1)",          // given twice
      R"(,"positionMs":1.5)",   // fraction
      R"(,"durationMs":-1)",    // negative unsigned
      R"(,"updatedAt":"now")",  // wrong type
      R"(,"playing":"yes")",   R"(,"artworkUrl":3)",
  };
  for (const char* extra : broken_fields) {
    SCOPED_TRACE(extra);
    EXPECT_FALSE(next_media_tab(parse(tab_json(1, extra)), {}));
  }
  EXPECT_TRUE(next_media_tab(parse(tab_json(1, R"(,"favicon":"x","playbackRate":1.25)")), {}));
  EXPECT_FALSE(next_media_tab(parse(R"({"tabId":18446744073709551616,"url":"u"})"), {}));
}

// A page may claim to play before it has started. With position 0 and no duration the claim
// becomes "not playing", and the last played time comes from the earlier record of the same tab
// id: 500 is kept, the reported 999 ignored. Without an earlier record the time stays unset.
TEST(MediaTabs, PlayingAtZeroWithoutLengthIsNotPlayingAndKeepsItsLastPlayedTime) {
  std::string unstarted =
      R"({"tabId":3,"url":"u","title":"t","playing":true,"positionMs":0,"updatedAt":1,)"
      R"("lastPlayedAt":999,"canSeek":false,"canNext":false,"canPrev":false})";
  MediaTab before;
  before.tab_id = 3;
  before.last_played_at = 500;
  auto tab = next_media_tab(parse(unstarted), {before});
  ASSERT_TRUE(tab);
  EXPECT_FALSE(tab->playing);
  EXPECT_EQ(tab->last_played_at, 500);
  EXPECT_FALSE(next_media_tab(parse(unstarted), {})->last_played_at);

  // A known length or a position keeps the report as it is.
  std::string started = unstarted;
  started.replace(started.find("\"positionMs\":0"), 14, "\"positionMs\":1");
  EXPECT_TRUE(next_media_tab(parse(started), {before})->playing);
  EXPECT_EQ(next_media_tab(parse(started), {before})->last_played_at, 999);
}

TEST(ErrorTexts, EveryCodeAndWhatIsNoText) {
  struct Case {
    const char* payload_error;  // JSON of `error`, nullptr: absent
    const char* text;
  } cases[] = {
      {R"("no_handler")", "the page has no previous / next track"},
      {R"("not_seekable")", "the tab can't seek"},
      {R"("unknown_type")", "the Lumbra extension is too old for media controls"},
      {R"("timeout")", "the tab didn't answer"},
      {R"("no_media")", "the tab has no media anymore"},
      {R"("denied")", "denied"},
      {R"(42)", "unknown error"},
      {R"(null)", "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const Case& c : cases) {
    // An absent `error` is passed as a null pointer, while a JSON null arrives as a value. Both
    // end in the same text.
    Value v = c.payload_error ? parse(c.payload_error) : Value();
    EXPECT_EQ(tab_error_text(c.payload_error ? &v : nullptr), c.text);
  }
}

TEST(Texts, QuotedFormAndCharacterCut) {
  EXPECT_EQ(quoted_text("Say \"hi\"\\\n\t\x01 \xc2\x85 é"), R"("Say \"hi\"\\\n\t\u{1} \u{85} é")");
  EXPECT_EQ(first_chars("héllo", 2), "hé");
  EXPECT_EQ(first_chars("ab", 200), "ab");
}

// The hub with one connection, and what its handling logged.
struct HubWithConnection {
  // Has to stand before `id`, whose initializer already adds a connection to it.
  TabHub hub;
  uint64_t id = add_connection(hub, std::make_shared<Outbox>());

  Connection& conn() { return hub.connections.at(id); }
  // Returns only what this one text logged, as the capture lives for the call. The hub's state
  // carries over to the next feed.
  std::vector<std::string> feed(const std::string& text) {
    tw::log::Capture capture;
    handle_frame_text(hub, id, text);
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) lines.push_back(line.message);
    return lines;
  }
};

// Both parameters are pasted in as JSON: `tabs` is the array's content without brackets, and
// `browser` brings its own quotes.
std::string report(const std::string& tabs, const char* browser = "\"Chrome\"") {
  return fmt::format(R"({{"v":1,"type":"media.tabs","payload":{{"browser":{},"tabs":[{}]}}}})",
                     browser, tabs);
}

TEST(HandleFrame, TabReportsReplaceTheListAndLogChangesOnly) {
  HubWithConnection h;
  EXPECT_EQ(h.feed(R"({"type":"media.tabs","payload":{"tabs":[]}})"),
            std::vector<std::string>{": 0 tab(s) with media (0 reported)"});
  EXPECT_TRUE(h.conn().reported);

  // Three elements, one of them a complete tab: the 5 and the object lacking fields count as
  // reported but aren't kept. The next report carries tab 12 alone and still logs nothing, so a
  // change in the reported count by itself is no news.
  std::string three = tab_json(12) + R"(,5,{"tabId":2,"title":"x"})";
  EXPECT_EQ(h.feed(report(three)),
            (std::vector<std::string>{"chrome: 1 tab(s) with media (3 reported)",
                                      "chrome tab 12: \"Song 12\" at https://music.example/a"}));
  EXPECT_EQ(h.conn().browser_label, "chrome");
  ASSERT_EQ(h.conn().tabs->size(), 1u);

  // The same report again: silent. Only a title change: that tab alone.
  EXPECT_TRUE(h.feed(report(tab_json(12))).empty());
  std::string renamed = tab_json(12);
  // 7 is the length of "Song 12". The number of tabs is still 1, so only the tab's line is due and
  // the count line isn't repeated.
  renamed.replace(renamed.find("Song 12"), 7, R"(Song \"B\")");
  EXPECT_EQ(h.feed(report(renamed)),
            std::vector<std::string>{R"(chrome tab 12: "Song \"B\"" at https://music.example/a)"});

  // Tabs that is no array empties the list.
  EXPECT_EQ(h.feed(R"({"type":"media.tabs","payload":{"tabs":{}}})"),
            std::vector<std::string>{"chrome: 0 tab(s) with media (0 reported)"});
  EXPECT_TRUE(h.conn().tabs->empty());
}

TEST(HandleFrame, PresenceNamesTheBrowserAndBadFramesAreCut) {
  HubWithConnection h;
  // The log shows the name as the browser sent it, while the label is kept in lower case.
  EXPECT_EQ(
      h.feed(R"({"type":"presence.status","payload":{"browser":"Chrome","sidecar":"online"}})"),
      std::vector<std::string>{"Chrome connected"});
  EXPECT_EQ(h.conn().browser_label, "chrome");
  EXPECT_TRUE(h.feed(R"({"type":"presence.status","payload":{"browser":3}})").empty());
  EXPECT_EQ(h.conn().browser_label, "chrome");
  EXPECT_TRUE(h.feed(R"({"type":"something.else","payload":{"browser":"X"}})").empty());

  std::string junk(500, 'z');
  auto lines = h.feed(junk);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "unreadable frame from the browser: " + std::string(200, 'z'));
  EXPECT_EQ(
      h.feed(R"({"type":"ok","type":"ok"})"),
      std::vector<std::string>{R"(unreadable frame from the browser: {"type":"ok","type":"ok"})"});
}

TEST(HandleFrame, LinesFromOutsideInputAreEscapedAndBadFramesRateLimited) {
  HubWithConnection h;
  EXPECT_EQ(h.feed("x\n[INFO] forged"),
            std::vector<std::string>{"unreadable frame from the browser: x\\n[INFO] forged"});
  // This newline only appears once the JSON is decoded, so escaping has to come after parsing. The
  // label keeps the escaped form too, in lower case.
  EXPECT_EQ(h.feed(R"({"type":"presence.status","payload":{"browser":"Evil\nBrowser"}})"),
            std::vector<std::string>{"Evil\\nBrowser connected"});
  EXPECT_EQ(h.conn().browser_label, "evil\\nbrowser");

  tw::log::Capture capture;
  for (int i = 0; i < 100000; ++i) handle_frame_text(h.hub, h.id, "junk");
  EXPECT_LE(capture.lines().size(), 5u);
}

// Covers lines a peer can trigger at will, on one connection or by reconnecting. The second kind
// needs a limit that outlives the connection, since a new one would otherwise start with a fresh
// allowance.
TEST(HandleFrame, EveryLineABridgeCanRepeatIsWrittenAFewTimesAMinute) {
  struct Case {
    const char* what;
    std::function<void(TabHub&, int)> step;  // one of 2000 repeats
    const char* line;                        // how the repeated line starts
  };
  auto on_new_connection = [](TabHub& hub, const std::string& text, const char* failure) {
    const uint64_t id = add_connection(hub, std::make_shared<Outbox>());
    handle_frame_text(hub, id, text);
    remove_connection(hub, id, failure);
  };
  const std::string hello = R"({"type":"presence.status","payload":{"browser":"Chrome"}})";
  // Steps that pass 1 as the connection rely on the assertion in the loop below. The report step
  // alternates between one tab and none, so the comparison with the last report can't silence it.
  const std::vector<Case> cases = {
      {"greetings on one connection", [&](TabHub& hub, int) { handle_frame_text(hub, 1, hello); },
       "Chrome connected"},
      {"reports whose size changes every time",
       [](TabHub& hub, int i) { handle_frame_text(hub, 1, report(i % 2 ? tab_json(12) : "")); },
       "chrome: "},
      {"a tab renamed every time",
       [](TabHub& hub, int i) {
         handle_frame_text(hub, 1, report(tab_json(12, fmt::format("Song {}", i), "https://a")));
       },
       "chrome tab 12: "},
      {"connections that greet and go",
       [&](TabHub& hub, int) { on_new_connection(hub, hello, ""); }, "Chrome connected"},
      {"connections that fail",
       [&](TabHub& hub, int) { on_new_connection(hub, "{}", "the peer reset it"); },
       "browser tabs connection closed: "},
      {"connections that end", [&](TabHub& hub, int) { on_new_connection(hub, "{}", ""); },
       "a browser disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TabHub hub;
    ASSERT_EQ(add_connection(hub, std::make_shared<Outbox>()), 1u);
    tw::log::Capture capture;
    for (int i = 0; i < 2000; ++i) c.step(hub, i);
    std::size_t repeated = 0;
    for (const auto& line : capture.lines()) repeated += line.message.starts_with(c.line);
    // At least one line has to appear, or a limit that swallows everything would pass too. The
    // wider bound of 60 leaves room for other lines of a step, such as the one for the unreadable
    // {} frame.
    EXPECT_GE(repeated, 1u);
    EXPECT_LE(repeated, 20u);
    EXPECT_LE(capture.lines().size(), 60u);
  }
}

TEST(TabBounds, StringsAreCutAndAnOversizedArtworkUrlDropped) {
  const std::string long_title(5000, 'a');
  const std::string long_url = "https://x.example/" + std::string(10000, 'u');
  std::string accented;
  for (int i = 0; i < 1500; ++i) accented += "\xc3\xa9";
  auto tab = next_media_tab(
      parse(tab_json(1, long_title, long_url,
                     fmt::format(R"(,"artist":"{}","artworkUrl":"{}")", accented, long_url))),
      {});
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->title, std::string(kMaxTabTextChars, 'a'));
  EXPECT_EQ(tab->artist.size(), kMaxTabTextChars * 2) << "cut at a character, not a byte";
  EXPECT_EQ(tab->url, long_url.substr(0, kMaxTabUrlBytes));
  EXPECT_FALSE(tab->artwork_url);

  // A URL cut where a character would be split ends before it.
  std::string url = "https://x.example/" + std::string(kMaxTabUrlBytes - 19, 'p') + "\xc3\xa9";
  // The prefix is 18 bytes and the padding kMaxTabUrlBytes - 19, so é takes the last allowed byte
  // and the one after it. Cutting between the two would leave broken UTF-8, hence one byte less
  // than the limit.
  auto cut = next_media_tab(parse(tab_json(2, "t", url)), {});
  EXPECT_EQ(cut->url.size(), kMaxTabUrlBytes - 1);
}

TEST(TabBounds, AReportKeepsWhatFitsAndTheHubRefusesWhatWouldNot) {
  // Over the count of one report.
  std::string many;
  for (uint64_t i = 0; i < kMaxTabsPerReport + 10; ++i) many += (i ? "," : "") + tab_json(i);
  TabReport report = read_media_tabs(parse("[" + many + "]").as_array(), {});
  EXPECT_EQ(report.tabs.size(), kMaxTabsPerReport);
  EXPECT_EQ(report.left_out, 10u);

  // Over the bytes of one connection: tabs of 1000-character titles and
  // 8 KiB URLs, about 10 KB each.
  std::string big;
  for (uint64_t i = 0; i < 200; ++i) {
    big += (i ? "," : "") + tab_json(i, std::string(1000, 't'), std::string(kMaxTabUrlBytes, 'u'));
  }
  report = read_media_tabs(parse("[" + big + "]").as_array(), {});
  EXPECT_LE(report.bytes, kMaxTabBytesPerConnection);
  EXPECT_EQ(report.tabs.size() + report.left_out, 200u);
  EXPECT_GT(report.left_out, 0u);

  // Connections that each fill their bound: the hub takes them until its
  // own total would be passed, then keeps each one's last list.
  TabHub hub;
  std::vector<uint64_t> ids;
  const std::string full = fmt::format(R"({{"type":"media.tabs","payload":{{"tabs":[{}]}}}})", big);
  tw::log::Capture capture;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(add_connection(hub, std::make_shared<Outbox>()));
    handle_frame_text(hub, ids.back(), full);
  }
  std::size_t holding = 0;
  for (const auto& [id, c] : hub.connections) holding += !c.tabs->empty();
  EXPECT_LE(hub.tab_bytes, kMaxTabBytes);
  // The lists are of equal size, so whole division gives how many fit: with a total of 10 and
  // lists of 3, three connections would hold one.
  EXPECT_EQ(holding, kMaxTabBytes / report.bytes);
  EXPECT_TRUE(capture.contains(": tab report refused, the browsers' tabs would be "));
  // A connection that leaves gives its room back.
  remove_connection(hub, ids.front());
  // The last connection was among the refused ones. The removed list was as large as this one, so
  // its room is enough for the report.
  handle_frame_text(hub, ids.back(), full);
  EXPECT_FALSE(hub.connections.at(ids.back()).tabs->empty());
}

TEST(HandleFrame, AnswersEndOnlyRequestsQueuedOnTheSameConnection) {
  HubWithConnection h;
  uint64_t other = add_connection(h.hub, std::make_shared<Outbox>());
  auto [tx, rx] = tw::oneshot<TabReply>();
  // The entry names the connection the request went out on; an answer has to match both that and
  // the id.
  h.hub.pending.emplace("media-9", PendingRequest{h.id, std::move(tx)});

  // Another connection, a missing id and an unknown id change nothing.
  handle_frame_text(h.hub, other, R"({"type":"ok","id":"media-9"})");
  handle_frame_text(h.hub, h.id, R"({"type":"ok"})");
  handle_frame_text(h.hub, h.id, R"({"type":"ok","id":"media-8"})");
  EXPECT_EQ(h.hub.pending.count("media-9"), 1u);
  // Timeout means that nothing has arrived while the sender is still alive: the request is open.
  EXPECT_EQ(rx.try_recv().status, tw::RecvStatus::Timeout);

  handle_frame_text(h.hub, h.id,
                    R"({"type":"error","id":"media-9","payload":{"error":"no_media"}})");
  EXPECT_TRUE(h.hub.pending.empty());
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.ok());
  ASSERT_FALSE(reply.value->ok());
  EXPECT_EQ(reply.value->error(), "the tab has no media anymore");

  // An answer for a waiter that gave up is dropped quietly.
  auto [tx2, rx2] = tw::oneshot<TabReply>();
  h.hub.pending.emplace("media-10", PendingRequest{h.id, std::move(tx2)});
  { auto gone = std::move(rx2); }
  // The receiver was destroyed with its block. The entry still has to leave the map, although
  // nobody can take the answer.
  handle_frame_text(h.hub, h.id, R"(["ok","media-10"])");
  EXPECT_TRUE(h.hub.pending.empty());
}

}  // namespace
}  // namespace tunewell
