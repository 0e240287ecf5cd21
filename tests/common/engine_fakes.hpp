// Sources that answer from memory and record what the engine asked of them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/sources.hpp"
#include "engine/state.hpp"
#include "settings.hpp"
#include "support/json.hpp"

namespace tunewell::testing {

using namespace std::chrono_literals;

// Time that moves only when a test moves it. Both readings are plain fields without a lock, so
// change them only while no engine thread is reading.
class FakeClock : public Clock {
 public:
  Instant now() const override { return now_; }
  int64_t wall_ms() const override { return wall_; }
  void advance(std::chrono::milliseconds d) {
    // The monotonic and the wall time move together: advance(1500ms) adds 1500 to wall_, so spans
    // measured on either clock agree.
    now_ += d;
    wall_ += d.count();
  }
  // Starting 1000 hours past Instant's zero lets a test reach far back from now() without going
  // below zero.
  Instant now_ = Instant() + std::chrono::hours(1000);
  int64_t wall_ = 1'700'000'000'000;
};

class FakeReader : public NowPlayingReader {
 public:
  std::optional<ReaderState> state() const override { return current; }
  tw::Result<void> send(unsigned command) override {
    // Recorded before the error is looked at, so a command that is made to fail still shows in
    // sent.
    sent.push_back(command);
    // Counted after the push: a thread that sees n here can count on the first n commands being in
    // sent. The vector itself has no lock, so read it only once no further send can run.
    ++sends;
    if (error) return tw::Error{*error};
    return {};
  }
  tw::Result<void> seek(uint64_t position_us) override {
    seeks.push_back(position_us);
    if (error) return tw::Error{*error};
    return {};
  }

  std::optional<ReaderState> current;
  std::optional<std::string> error;  // what send and seek fail with
  std::vector<unsigned> sent;
  std::atomic<int> sends{0};  // what another thread may poll while the engine runs
  std::vector<uint64_t> seeks;
};

// read_all_clients() and query() answer from the same clients, but only the first counts in reads;
// query() leaves its trace in queries instead.
class FakeAdapter : public AdapterClients {
 public:
  std::vector<Client> read_all_clients() override {
    ++reads;
    return clients;
  }
  tw::Result<std::vector<Client>> query(const std::string& bundle_id, bool with_artwork) override {
    // With artwork asked for, "app.one" is recorded as "app.one +art". The id only goes into the
    // record and doesn't filter the answer, so a test must put in clients exactly what the query
    // should find.
    queries.push_back(bundle_id + (with_artwork ? " +art" : ""));
    if (query_error) return tw::Error{*query_error};
    return clients;
  }
  tw::Result<void> override_send(const std::string& bundle_id, const std::string& command,
                                 std::optional<double> seek_seconds) override {
    std::string line = bundle_id + " " + command;
    // Three fixed decimals keep the text comparable: seeking to 12.5 ends the line with "
    // seek=12.500".
    if (seek_seconds) line += fmt::format(" seek={:.3f}", *seek_seconds);
    sends.push_back(line);
    if (send_error) return tw::Error{*send_error};
    return {};
  }

  std::vector<Client> clients;
  int reads = 0;
  std::optional<std::string> query_error;
  std::optional<std::string> send_error;
  std::vector<std::string> queries;
  std::vector<std::string> sends;
};

class FakeTabs : public TabSource {
 public:
  std::vector<TabSession> tab_snapshot() override { return tabs; }
  tw::Result<void> tab_request(const std::string& session_id, const TabAction& action) override {
    // Position and rate follow without labels, position first, so a request of session "s1" for
    // "seek" at 5000 reads "s1 seek 5000".
    std::string line = session_id + " " + action.action;
    if (action.position_ms) line += " " + std::to_string(*action.position_ms);
    if (action.rate) line += fmt::format(" {}", *action.rate);
    requests.push_back(line);
    if (error) return tw::Error{*error};
    return {};
  }

  std::vector<TabSession> tabs;
  std::optional<std::string> error;
  std::vector<std::string> requests;
};

class FakeKeys : public KeyPoster {
 public:
  void post_media_key(int key_code) override { posted.push_back(key_code); }
  std::vector<int> posted;
};

class FakeWorkspace : public Workspace {
 public:
  std::optional<std::string> frontmost_bundle_id() override { return frontmost; }
  std::optional<RunningApp> running_application(int32_t pid) override {
    // The first entry wins when two apps share a pid.
    for (const auto& app : apps) {
      if (app.pid == pid) return app;
    }
    return std::nullopt;
  }
  std::optional<Image> app_icon(const RunningApp& app, uint32_t size) override {
    if (!app.icon) return std::nullopt;
    Image image;
    image.width = image.height = size;
    image.layout = Image::Layout::Rgba;
    image.pixels.assign(size * size * 4, 0x80);
    return image;
  }

  std::optional<std::string> frontmost;
  std::vector<RunningApp> apps;
};

class FakeEvents : public EventEmitter {
 public:
  void emit(const std::string& event, const std::string& payload_json) override {
    // One space parts name and payload; Fixture::summaries() splits at the first space, so an
    // event name must not hold one.
    emitted.push_back(event + " " + payload_json);
  }
  std::vector<std::string> emitted;
};

// An engine state over fakes, with every action report collected.
struct Fixture {
  Fixture() {
    // The engine gets the same objects the fixture keeps, so a test steers it by changing a fake's
    // fields and reads the recordings afterwards. The body runs after the member initializers
    // below, so each fake exists by now.
    EngineSources sources;
    sources.reader = reader;
    sources.adapter = adapter;
    sources.tabs = tabs;
    sources.keys = keys;
    sources.workspace = workspace;
    sources.events = events;
    sources.clock = clock;
    state = make_engine_state(sources, settings);
  }

  Instant now() const { return clock->now(); }
  // The summaries of the "media-action" events so far.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& e : events->emitted) {
      // Event names aren't compared: a payload of any event that parses and has a "summary"
      // counts, and the others are skipped without an error.
      auto payload = tw::json::parse(e.substr(e.find(' ') + 1));
      if (payload && payload->find("summary")) out.push_back(payload->find("summary")->as_string());
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<FakeTabs> tabs = std::make_shared<FakeTabs>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<LiveSettings> settings = std::make_shared<LiveSettings>(Settings{});
  EngineState state;
};

// A tab of `key` with an id, playing or not; enough to be listed.
inline TabSession tab(std::string key, uint64_t id, bool playing, std::string title = "Tab") {
  TabSession t;
  // Key "k" and id 7 give "k!tab7", so two tabs of one key differ as long as their ids do.
  t.id = key + "!tab" + std::to_string(id);
  t.tab.tab_id = id;
  t.tab.url = "https://www.example.com/watch?v=1";
  t.tab.title = std::move(title);
  t.tab.artist = "Artist";
  t.tab.playing = playing;
  t.tab.can_seek = true;
  t.tab.can_next = true;
  t.tab.can_prev = true;
  return t;
}

inline Client client(std::string bundle, bool playing, std::string title = "Song") {
  Client c;
  c.bundle_identifier = std::move(bundle);
  c.playing = playing;
  c.title = std::move(title);
  c.artist = "Artist";
  return c;
}

inline ReaderState reader_state(std::string bundle, bool playing, std::string title = "Now") {
  ReaderState s;
  s.bundle_id = std::move(bundle);
  s.playing = playing;
  s.title = std::move(title);
  s.artist = "Artist";
  s.duration_seconds = 200;
  s.elapsed_seconds = 60;
  return s;
}

}  // namespace tunewell::testing
