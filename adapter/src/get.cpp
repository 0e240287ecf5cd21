// get: the system's now-playing app, or with --bundle-id one or every app
// through the per-player functions.
#include <string>
#include <vector>

#include "entry.hpp"
#include "kestrine.hpp"
#include "output.hpp"
#include "params.hpp"
#include "payload.hpp"

namespace kestrine {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what apps are playing and prints it as JSON. Without a bundle identifier one session is
// read, through the current app's own player if the per-player functions exist, otherwise through
// four separate questions collected in this record. With an identifier the clients are listed, the
// wanted players are all asked, and their answers are then gathered into an array. Callbacks fill
// shared records under the Group's mutex and then call leave; readers wait for the group with a
// deadline and take the same mutex before they look.
struct Current {
  // One leave for each of the four requests in read_current_session. With a higher count the wait
  // would time out, with a lower one it would end before all answers are in.
  Group group{4};
  int pid = 0;
  bool has_client = false;
  std::optional<std::string> bundle_id;
  std::optional<std::string> parent_id;
  bool playing = false;
  std::optional<Value> info;
};

// A std::string must not be built from a null pointer, so null becomes nullopt.
std::optional<std::string> text_or_none(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace

namespace {

struct PlayerRead {
  // Two answers are due, the info and the state.
  Group group{2};
  std::optional<Value> info;
  int state = MRPlaybackStateUnknown;
};

// Asks for a player's now-playing info and playback state at once; the
// answers land in the returned record.
std::shared_ptr<PlayerRead> read_player(const MRPlayerPath* path, bool with_artwork) {
  auto* mr = g_mediaRemote;
  auto* queue = g_serialdispatchQueue->dispatch();
  // Returned before the answers are in: the caller must wait for the group and then hold its mutex
  // to read the fields.
  auto read = std::make_shared<PlayerRead>();
  mr->getNowPlayingInfoForPlayer(
      path, with_artwork, queue,
      [](const MRValue* info, void* ctx) {
        auto s = take<PlayerRead>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          // A copy, so the record does not depend on the callback's argument after it returns.
          // Null info still counts as an answer and leaves the field empty.
          if (info) s->info = Value::copy(*info);
        }
        s->group.leave();
      },
      context_of(read));
  // Each request gets a context of its own from context_of, because each callback takes one.
  mr->getPlaybackStateForPlayer(
      path, queue,
      [](int state, void* ctx) {
        auto s = take<PlayerRead>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          s->state = state;
        }
        s->group.leave();
      },
      context_of(read));
  return read;
}

// True only if every function that the per-player code calls unchecked exists. The parent
// identifier function is not in the list: it is optional and tested where it is used.
bool reads_players() {
  auto* mr = g_mediaRemote;
  return mr->getNowPlayingClients && mr->nowPlayingClientGetBundleIdentifier &&
         mr->nowPlayingClientGetProcessIdentifier && mr->getLocalOrigin &&
         mr->nowPlayingPlayerPathCreate && mr->getNowPlayingInfoForPlayer &&
         mr->getPlaybackStateForPlayer;
}

struct CurrentClient {
  Group group{1};
  const MRNowPlayingClient* client = nullptr;
};

// The current app decided once, then its own player read: every field of
// the session belongs to one app, even when the current app changes while
// it is read.
std::optional<Session> read_current_player(Clock::time_point deadline, bool with_artwork) {
  auto* mr = g_mediaRemote;
  auto current = std::make_shared<CurrentClient>();
  mr->getNowPlayingClient(
      g_serialdispatchQueue->dispatch(),
      [](const MRNowPlayingClient* client, void* ctx) {
        auto s = take<CurrentClient>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          s->client = client;
        }
        s->group.leave();
      },
      context_of(current));
  // Both waits share one deadline. If the client takes 1.5 s of a 2 s timeout, its player has 0.5
  // s left.
  if (!current->group.wait_until(deadline)) return std::nullopt;
  const MRNowPlayingClient* client;
  {
    std::lock_guard lock(current->group.mutex);
    client = current->client;
  }
  Session session;
  // No current app is a valid answer and gives an empty session; nullopt is kept for timeouts.
  if (!client) return session;
  session.bundle_id = text_or_none(mr->nowPlayingClientGetBundleIdentifier(client));
  if (mr->nowPlayingClientGetParentAppBundleIdentifier) {
    session.parent_id = text_or_none(mr->nowPlayingClientGetParentAppBundleIdentifier(client));
  }
  session.pid = mr->nowPlayingClientGetProcessIdentifier(client);
  const MRPlayerPath* path = mr->nowPlayingPlayerPathCreate(mr->getLocalOrigin(), client, nullptr);
  // Without a path the session still has its identifiers and process id, but no info.
  if (!path) return session;
  auto read = read_player(path, with_artwork);
  if (!read->group.wait_until(deadline)) return std::nullopt;
  std::lock_guard lock(read->group.mutex);
  // Only the playing state counts; any other, including the initial unknown, gives false.
  session.playing = read->state == MRPlaybackStatePlaying;
  session.info = std::move(read->info);
  return session;
}

}  // namespace

std::optional<Session> read_current_session(std::chrono::milliseconds timeout, bool with_artwork) {
  auto* mr = g_mediaRemote;
  // Tested first because both ways of reading need it.
  if (!mr->getNowPlayingClient) {
    fail("Reading the now playing application is not supported on this system");
  }
  if (reads_players()) return read_current_player(Clock::now() + timeout, with_artwork);
  // Without per-player reads: four questions about whatever is current.
  auto* queue = g_serialdispatchQueue->dispatch();
  auto state = std::make_shared<Current>();
  // Checked before the first request goes out, since the group counts on all four answers.
  if (!mr->getNowPlayingApplicationPID || !mr->getNowPlayingApplicationIsPlaying ||
      !mr->getNowPlayingInfo) {
    fail("Reading the now playing application is not supported on this system");
  }
  mr->getNowPlayingApplicationPID(
      queue,
      [](int pid, void* ctx) {
        auto s = take<Current>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          s->pid = pid;
        }
        s->group.leave();
      },
      context_of(state));
  mr->getNowPlayingClient(
      queue,
      [](const MRNowPlayingClient* client, void* ctx) {
        auto s = take<Current>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          auto* remote = g_mediaRemote;
          if (client) {
            s->has_client = true;
            if (remote->nowPlayingClientGetBundleIdentifier) {
              s->bundle_id = text_or_none(remote->nowPlayingClientGetBundleIdentifier(client));
            }
            if (remote->nowPlayingClientGetParentAppBundleIdentifier) {
              s->parent_id = text_or_none(remote->nowPlayingClientGetParentAppBundleIdentifier(client));
            }
          }
        }
        s->group.leave();
      },
      context_of(state));
  mr->getNowPlayingApplicationIsPlaying(
      queue,
      [](bool playing, void* ctx) {
        auto s = take<Current>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          s->playing = playing;
        }
        s->group.leave();
      },
      context_of(state));
  // This call takes no artwork switch, so `with_artwork` has no effect on this route.
  mr->getNowPlayingInfo(
      queue,
      [](const MRValue* info, void* ctx) {
        auto s = take<Current>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          if (info) s->info = Value::copy(*info);
        }
        s->group.leave();
      },
      context_of(state));
  // One missing answer is enough for nullopt; the answers that did come are not returned as a
  // partial session.
  if (!state->group.wait_until(Clock::now() + timeout)) return std::nullopt;
  std::lock_guard lock(state->group.mutex);
  Session session;
  session.bundle_id = state->bundle_id;
  session.parent_id = state->parent_id;
  session.pid = state->pid;
  session.playing = state->playing;
  session.info = std::move(state->info);
  return session;
}

namespace {

void get_current(const PayloadOptions& options) {
  constexpr int kTimeoutMs = 2000;
  auto session = read_current_session(std::chrono::milliseconds(kTimeoutMs), !options.no_artwork);
  // The message goes to the error output while the standard output still gets a JSON value, null.
  // Missing mandatory fields and failed serialization below give null too.
  if (!session) {
    print_err(
        format("Reading now playing information timed out after %d milliseconds", kTimeoutMs));
    print_out("null");
    return;
  }
  Dict payload = build_payload(*session, options, wall_now());
  if (!passes_mandatory(payload, options.allow_missing_title)) {
    print_out("null");
    return;
  }
  auto text = serialize(payload_json(payload, options), options.human_readable);
  print_out(text ? *text : "null");
}

struct ClientList {
  Group group{1};
  std::vector<const MRNowPlayingClient*> clients;
};

// Used to keep the self-test's client out of the listing. A missing identifier is not a match.
bool is_test_client(const std::optional<std::string>& id) {
  return id && *id == kTestClientBundleId;
}

void get_for_bundle(const std::string& id, const PayloadOptions& options) {
  auto* mr = g_mediaRemote;
  // Reached with an option that is present but empty; a missing one goes to get_current.
  if (id.empty()) fail("Missing value for option 'bundle-id'");
  if (!reads_players()) {
    fail("Reading a specific application is not supported on this system");
  }
  auto* queue = g_serialdispatchQueue->dispatch();
  // One deadline for the client list and all players, so the waiting does not grow with the number
  // of apps.
  const auto deadline = Clock::now() + std::chrono::seconds(2);

  auto list = std::make_shared<ClientList>();
  mr->getNowPlayingClients(
      queue,
      [](const MRNowPlayingClient* const* clients, size_t count, void* ctx) {
        auto s = take<ClientList>(ctx);
        {
          std::lock_guard lock(s->group.mutex);
          s->clients.assign(clients, clients + count);
        }
        s->group.leave();
      },
      context_of(list));
  if (!list->group.wait_until(deadline)) fail("Reading now playing clients timed out");
  std::vector<const MRNowPlayingClient*> clients;
  {
    std::lock_guard lock(list->group.mutex);
    // Copied out so that the loop below runs without the lock.
    clients = list->clients;
  }

  struct Kept {
    std::optional<std::string> bundle_id, parent_id;
    int pid;
    std::shared_ptr<PlayerRead> read;
  };
  std::vector<Kept> kept;
  const MROrigin* origin = mr->getLocalOrigin();
  for (const auto* client : clients) {
    Kept k;
    k.bundle_id = text_or_none(mr->nowPlayingClientGetBundleIdentifier(client));
    if (mr->nowPlayingClientGetParentAppBundleIdentifier) {
      k.parent_id = text_or_none(mr->nowPlayingClientGetParentAppBundleIdentifier(client));
    }
    // "*" takes every client. Otherwise the client's own or its parent's identifier must be equal
    // to `id`; a missing identifier equals no text.
    bool wanted = id == "*" || k.bundle_id == id || k.parent_id == id;
    if (!wanted || is_test_client(k.bundle_id) || is_test_client(k.parent_id)) continue;
    const MRPlayerPath* path = mr->nowPlayingPlayerPathCreate(origin, client, nullptr);
    // A client without a player path is dropped without a message, as there is nothing to ask.
    if (!path) continue;
    k.pid = mr->nowPlayingClientGetProcessIdentifier(client);
    // Every player is asked before any answer is awaited.
    k.read = read_player(path, !options.no_artwork);
    kept.push_back(std::move(k));
  }

  Json list_json = Json::array();
  // Once the deadline has passed, the wait still returns true for a player that has already
  // answered. A frozen app thus uses up the time left but does not cost the apps after it their
  // place.
  for (auto& k : kept) {
    // A player that does not answer (a frozen app) is left out; the others
    // are listed.
    const bool answered = k.read->group.wait_until(deadline);
    const double now = wall_now();  // after the answer, so never before its timestamp
    // Held to the end of the round, because a late answer could still write to this record.
    std::lock_guard lock(k.read->group.mutex);
    // A player that answered without info is left out just like one that did not answer.
    if (!answered || !k.read->info) {
      print_err(format("Left out %s: no now playing information in time",
                       k.bundle_id.value_or("?").c_str()));
      continue;
    }
    const Value& info = *k.read->info;
    bool test_service = false;
    // The items alternate key and value, hence steps of two. The test on i + 1 guards an odd end:
    // of 5 items the pairs at 0 and 2 are read and the last is ignored.
    for (size_t i = 0; i + 1 < info.items.size(); i += 2) {
      if (info.items[i].bytes == MR_INFO_SERVICE_IDENTIFIER &&
          info.items[i + 1].bytes == kTestClientBundleId) {
        test_service = true;
      }
    }
    // Catches the test client by the service named in its info when its client identifiers did not
    // give it away.
    if (test_service) continue;
    Session session;
    session.bundle_id = k.bundle_id;
    session.parent_id = k.parent_id;
    session.pid = k.pid;
    session.playing = k.read->state == MRPlaybackStatePlaying;
    // Must come after the scan above, since `info` refers to the value that is moved away here.
    session.info = std::move(k.read->info);
    Dict payload = build_payload(session, options, now);
    if (passes_mandatory(payload, options.allow_missing_title)) {
      list_json.push_back(payload_json(payload, options));
    }
  }
  // The output is an array even for a single match, and an empty one if nothing was found.
  auto text = serialize(list_json, options.human_readable);
  if (!text) fail("Failed to serialize now playing information");
  print_out(*text);
}

}  // namespace

void adapter_get(const std::optional<std::string>& bundle_id, const PayloadOptions& options) {
  if (bundle_id) {
    get_for_bundle(*bundle_id, options);
  } else {
    get_current(options);
  }
}

void adapter_get_env() {
  adapter_get(option("bundle-id"), PayloadOptions::from_env());
}

}  // namespace kestrine
