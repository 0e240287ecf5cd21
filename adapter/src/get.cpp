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

struct Current {
  Group group{4};
  int pid = 0;
  bool has_client = false;
  std::optional<std::string> bundle_id;
  std::optional<std::string> parent_id;
  bool playing = false;
  std::optional<Value> info;
};

std::optional<std::string> text_or_none(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<Session> read_current_session(std::chrono::milliseconds timeout) {
  auto* mr = g_mediaRemote;
  auto* queue = g_serialdispatchQueue->dispatch();
  auto state = std::make_shared<Current>();
  if (!mr->getNowPlayingApplicationPID || !mr->getNowPlayingClient ||
      !mr->getNowPlayingApplicationIsPlaying || !mr->getNowPlayingInfo) {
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
          auto* mr = g_mediaRemote;
          if (client) {
            s->has_client = true;
            if (mr->nowPlayingClientGetBundleIdentifier) {
              s->bundle_id = text_or_none(mr->nowPlayingClientGetBundleIdentifier(client));
            }
            if (mr->nowPlayingClientGetParentAppBundleIdentifier) {
              s->parent_id = text_or_none(mr->nowPlayingClientGetParentAppBundleIdentifier(client));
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
  auto session = read_current_session(std::chrono::milliseconds(kTimeoutMs));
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

struct PlayerRead {
  Group group{2};
  std::optional<Value> info;
  int state = MRPlaybackStateUnknown;
};

bool is_test_client(const std::optional<std::string>& id) {
  return id && *id == kTestClientBundleId;
}

void get_for_bundle(const std::string& id, const PayloadOptions& options) {
  auto* mr = g_mediaRemote;
  if (id.empty()) fail("Missing value for option 'bundle-id'");
  if (!mr->getNowPlayingClients || !mr->nowPlayingClientGetBundleIdentifier ||
      !mr->nowPlayingClientGetProcessIdentifier || !mr->getLocalOrigin ||
      !mr->nowPlayingPlayerPathCreate || !mr->getNowPlayingInfoForPlayer ||
      !mr->getPlaybackStateForPlayer) {
    fail("Reading a specific application is not supported on this system");
  }
  auto* queue = g_serialdispatchQueue->dispatch();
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
    bool wanted = id == "*" || k.bundle_id == id || k.parent_id == id;
    if (!wanted || is_test_client(k.bundle_id) || is_test_client(k.parent_id)) continue;
    const MRPlayerPath* path = mr->nowPlayingPlayerPathCreate(origin, client, nullptr);
    if (!path) continue;
    k.pid = mr->nowPlayingClientGetProcessIdentifier(client);
    k.read = std::make_shared<PlayerRead>();
    // Both requests go out before any wait: players answer in parallel.
    mr->getNowPlayingInfoForPlayer(
        path, !options.no_artwork, queue,
        [](const MRValue* info, void* ctx) {
          auto s = take<PlayerRead>(ctx);
          {
            std::lock_guard lock(s->group.mutex);
            if (info) s->info = Value::copy(*info);
          }
          s->group.leave();
        },
        context_of(k.read));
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
        context_of(k.read));
    kept.push_back(std::move(k));
  }

  Json list_json = Json::array();
  for (auto& k : kept) {
    if (!k.read->group.wait_until(deadline)) fail("Reading now playing information timed out");
    const double now = wall_now();  // after the answer, so never before its timestamp
    std::lock_guard lock(k.read->group.mutex);
    if (k.read->info) {
      const Value& info = *k.read->info;
      bool test_service = false;
      for (size_t i = 0; i + 1 < info.items.size(); i += 2) {
        if (info.items[i].bytes == MR_INFO_SERVICE_IDENTIFIER &&
            info.items[i + 1].bytes == kTestClientBundleId) {
          test_service = true;
        }
      }
      if (test_service) continue;
    }
    Session session;
    session.bundle_id = k.bundle_id;
    session.parent_id = k.parent_id;
    session.pid = k.pid;
    session.playing = k.read->state == MRPlaybackStatePlaying;
    session.info = std::move(k.read->info);
    Dict payload = build_payload(session, options, now);
    if (passes_mandatory(payload, options.allow_missing_title)) {
      list_json.push_back(payload_json(payload, options));
    }
  }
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
