// The exported functions. Builds may leave out the override functions
// (MR_WITHOUT_OVERRIDE) or the per-player functions (MR_WITHOUT_PLAYER_PATHS),
// as older systems lack them.
#include <cmath>
#include <functional>
#include <memory>

#include "bus.hpp"
#include "mediaremote.h"
#include "players.hpp"

// C linkage keeps the exported names unmangled, so a caller can look them up by plain name, and
// default visibility keeps them exported even when the library is built with hidden symbols.
#define MR_EXPORT extern "C" __attribute__((visibility("default")))

struct MROrigin {
  int local;
};

namespace {

using mr::Worker;

// Hands `answer` to the caller's queue, or runs it here without one.
void deliver(MRDispatchQueue* queue, std::function<void()> answer) {
  // Without a queue the answer runs on the calling thread. For most callers here that is the bus
  // thread, so a slow callback then holds up the later jobs.
  if (!queue) {
    answer();
    return;
  }
  // The queue takes a plain function pointer and one argument, so the closure is boxed on the
  // heap. The entry frees the box after running it, so the queue must run each entry exactly once.
  auto* boxed = new std::function<void()>(std::move(answer));
  queue->async(
      queue,
      [](void* arg) {
        auto* fn = static_cast<std::function<void()>*>(arg);
        (*fn)();
        delete fn;
      },
      boxed);
}

// Must run on the bus thread, like the jobs that call it. An empty name means that there is no
// current client.
std::string current_bus_name(sd_bus* bus) {
  auto* client = mr::current_client(bus);
  return client ? client->bus_name : std::string();
}

const MROrigin kLocalOrigin{1};

// Reads the client's player without waiting on the bus thread and hands the
// info (none without a client or an answer in time) to the callback.
void deliver_info(sd_bus* bus, const MRNowPlayingClient* client, bool with_artwork,
                  MRDispatchQueue* queue, MRInfoCallback callback, void* context) {
  if (!client) {
    deliver(queue, [=] { callback(nullptr, context); });
    return;
  }
  // The reply handler keeps the raw client pointer and uses it after this function has returned,
  // so the client object has to outlive the read.
  mr::read_state_async(bus, client->bus_name, [=](const std::optional<mr::PlayerState>& state) {
    // The delivered closure shares ownership of the info, which keeps root() valid while the
    // callback runs, even on another queue. A callback that needs the data longer has to keep its
    // own hold on it. A unique_ptr would not do, as std::function needs closures it can copy.
    std::shared_ptr<mr::Info> info;
    if (state) info = std::make_shared<mr::Info>(*state, client, with_artwork);
    deliver(queue, [=] { callback(info ? info->root() : nullptr, context); });
  });
}

}  // namespace

MR_EXPORT bool MRMediaRemoteSendCommand(int command, const MRValue*) {
  return Worker::get().run([command](sd_bus* bus) {
    // The caller waits for the job's result, and every error code is folded into false.
    return mr::send_command(bus, current_bus_name(bus), command) == MRSendCommandErrorNone;
  });
}

MR_EXPORT void MRMediaRemoteSetPlaybackSpeed(double speed) {
  Worker::get().run([speed](sd_bus* bus) {
    // NaN and infinities are dropped without a bus call. The caller gets no sign of that, as there
    // is no result.
    if (std::isfinite(speed)) mr::set_property_double(bus, current_bus_name(bus), "Rate", speed);
  });
}

MR_EXPORT void MRMediaRemoteSetElapsedTime(double seconds) {
  Worker::get().run(
      [seconds](sd_bus* bus) { mr::set_elapsed_time(bus, current_bus_name(bus), seconds); });
}

MR_EXPORT void MRMediaRemoteSetShuffleMode(int mode) {
  Worker::get().run([mode](sd_bus* bus) {
    // Shuffle is a plain boolean on the bus, so modes 2 and 3 both switch it on and mode 1
    // switches it off. Any other mode leaves the player alone.
    if (mode >= 1 && mode <= 3) {
      mr::set_property_bool(bus, current_bus_name(bus), "Shuffle", mode != 1);
    }
  });
}

MR_EXPORT void MRMediaRemoteSetRepeatMode(int mode) {
  Worker::get().run([mode](sd_bus* bus) {
    // A mode outside 1 to 3 gives a null name, and then nothing is written. Mode 2, for example,
    // writes "Track".
    const char* loop = mode == 1 ? "None" : mode == 2 ? "Track" : mode == 3 ? "Playlist" : nullptr;
    if (loop) mr::set_property_string(bus, current_bus_name(bus), "LoopStatus", loop);
  });
}

MR_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(MRDispatchQueue* queue,
                                                               MRNotificationCallback callback,
                                                               void* context) {
  if (!callback) return;
  // The worker has one handler slot, so a second registration replaces the first. The handler runs
  // on the bus thread and passes only the kind of change; the listener has to ask for the new
  // values itself.
  Worker::get().watch([=](int kind) { deliver(queue, [=] { callback(kind, context); }); });
}

MR_EXPORT void MRMediaRemoteUnregisterForNowPlayingNotifications(void) {
  Worker::get().run([](sd_bus*) {});  // earlier notifications are handed out first
  Worker::get().watch(nullptr);
}

MR_EXPORT void MRMediaRemoteGetNowPlayingApplicationPID(MRDispatchQueue* queue,
                                                        MRPIDCallback callback, void* context) {
  // Posting returns at once, and the answer comes only through the callback. The pid is copied out
  // on the bus thread, so the callback needs no client object; 0 stands for no client.
  Worker::get().post([=](sd_bus* bus) {
    auto* client = mr::current_client(bus);
    int pid = client ? client->pid : 0;
    deliver(queue, [=] { callback(pid, context); });
  });
}

MR_EXPORT void MRMediaRemoteGetNowPlayingClient(MRDispatchQueue* queue, MRClientCallback callback,
                                                void* context) {
  Worker::get().post([=](sd_bus* bus) {
    auto* client = mr::current_client(bus);
    // The pointer itself travels to the caller's queue, so client objects have to stay alive after
    // this job ends.
    deliver(queue, [=] { callback(client, context); });
  });
}

MR_EXPORT void MRMediaRemoteGetNowPlayingInfo(MRDispatchQueue* queue, MRInfoCallback callback,
                                              void* context) {
  Worker::get().post([=](sd_bus* bus) {
    deliver_info(bus, mr::current_client(bus), true, queue, callback, context);
  });
}

MR_EXPORT void MRMediaRemoteGetNowPlayingApplicationIsPlaying(MRDispatchQueue* queue,
                                                              MRBoolCallback callback,
                                                              void* context) {
  Worker::get().post([=](sd_bus* bus) {
    auto* client = mr::current_client(bus);
    // With no client there is nobody to ask, so the callback gets false straight away instead of
    // being left without an answer.
    if (!client) {
      deliver(queue, [=] { callback(false, context); });
      return;
    }
    mr::playback_status_async(bus, client->bus_name, [=](const std::string& status) {
      // Only the exact text "Playing" counts. "Paused", for example, gives false.
      const bool playing = status == "Playing";
      deliver(queue, [=] { callback(playing, context); });
    });
  });
}

MR_EXPORT void MRMediaRemoteGetNowPlayingClients(MRDispatchQueue* queue, MRClientsCallback callback,
                                                 void* context) {
  Worker::get().post([=](sd_bus* bus) {
    // The shared vector keeps the array alive until the callback has run. The array is gone
    // afterwards, so a callback that wants the list later must copy the pointers. With no clients
    // the count is 0 and the data pointer may be null.
    auto clients = std::make_shared<std::vector<const MRNowPlayingClient*>>(mr::all_clients(bus));
    deliver(queue, [=] { callback(clients->data(), clients->size(), context); });
  });
}

MR_EXPORT const char* MRNowPlayingClientGetBundleIdentifier(const MRNowPlayingClient* client) {
  // An empty identifier is reported as null, so callers have one case to test. The returned text
  // belongs to the client object and must not be freed.
  return client && !client->bundle_id.empty() ? client->bundle_id.c_str() : nullptr;
}

MR_EXPORT const char* MRNowPlayingClientGetParentAppBundleIdentifier(
    const MRNowPlayingClient* client) {
  return client && !client->parent_id.empty() ? client->parent_id.c_str() : nullptr;
}

MR_EXPORT int MRNowPlayingClientGetProcessIdentifier(const MRNowPlayingClient* client) {
  return client ? client->pid : 0;
}

MR_EXPORT const MROrigin* MRMediaRemoteGetLocalOrigin(void) {
  return &kLocalOrigin;
}

MR_EXPORT bool MRMediaRemoteSendCommandToApp(int command, const MRValue*, const MROrigin*,
                                             const char* bundle_identifier, int,
                                             MRDispatchQueue* queue, MRCommandCallback completion,
                                             void* context) {
  // Without an identifier nothing is sent and the completion is not called; the false result is
  // the only answer.
  if (!bundle_identifier) return false;
  std::string bundle = bundle_identifier;
  // Capturing by reference works because run waits for the job's result, so the locals outlive the
  // job.
  int error = Worker::get().run([&](sd_bus* bus) {
    const MRNowPlayingClient* by_parent = nullptr;
    for (auto* client : mr::all_clients(bus)) {
      if (client->bundle_id == bundle) return mr::send_command(bus, client->bus_name, command);
      // An exact match wins even when a parent match comes earlier in the list. If the first
      // client has parent X and the second is X itself, the command for X goes to the second.
      // Among parent matches the first is kept.
      if (!by_parent && client->parent_id == bundle) by_parent = client;
    }
    if (by_parent) return mr::send_command(bus, by_parent->bus_name, command);
    // The cast gives all returns of the lambda the type int, which return type deduction requires.
    return static_cast<int>(MRSendCommandErrorNoSuchPlayer);
  });
  if (completion) {
    deliver(queue, [=] {
      // The completion receives an array of one status text. The array lives on this closure's
      // stack, so its address is good only during the callback.
      const char* status = error == MRSendCommandErrorNone           ? "success"
                           : error == MRSendCommandErrorNoSuchPlayer ? "noSuchPlayer"
                           : error == MRSendCommandErrorNotSupported ? "commandNotSupported"
                                                                     : "commandFailed";
      completion(error, &status, 1, context);
    });
  }
  return error == MRSendCommandErrorNone;
}

#ifndef MR_WITHOUT_PLAYER_PATHS

MR_EXPORT const MRPlayerPath* MRNowPlayingPlayerPathCreate(const MROrigin*,
                                                           const MRNowPlayingClient* client,
                                                           const void*) {
  return mr::path_for(client);
}

MR_EXPORT void MRMediaRemoteGetNowPlayingInfoForPlayer(const MRPlayerPath* path, bool with_artwork,
                                                       MRDispatchQueue* queue,
                                                       MRInfoCallback callback, void* context) {
  Worker::get().post([=](sd_bus* bus) {
    // The path is read on the bus thread after this function has returned, so it must still exist
    // then. A null path is treated like a missing client and yields null info.
    deliver_info(bus, path ? path->client : nullptr, with_artwork, queue, callback, context);
  });
}

MR_EXPORT void MRMediaRemoteGetPlaybackStateForPlayer(const MRPlayerPath* path,
                                                      MRDispatchQueue* queue,
                                                      MRStateCallback callback, void* context) {
  Worker::get().post([=](sd_bus* bus) {
    // A null path and a path without a client are both answered with the unknown state, so the
    // callback still runs.
    if (!path || !path->client) {
      deliver(queue, [=] { callback(MRPlaybackStateUnknown, context); });
      return;
    }
    mr::playback_status_async(bus, path->client->bus_name, [=](const std::string& status) {
      const int state = mr::playback_state(status);
      deliver(queue, [=] { callback(state, context); });
    });
  });
}

MR_EXPORT bool MRMediaRemoteSendCommandToPlayer(int command, const MRValue*,
                                                const MRPlayerPath* path, int,
                                                MRDispatchQueue* queue,
                                                MRCommandCallback completion, void* context) {
  if (!path || !path->client) return false;
  // The name is copied on the caller's thread, so the queued job never touches the path and the
  // caller may drop it afterwards.
  std::string name = path->client->bus_name;
  Worker::get().post([=](sd_bus* bus) {
    int error = mr::send_command(bus, name, command);
    if (!completion) return;
    deliver(queue, [=] {
      const char* status = error == MRSendCommandErrorNone ? "success" : "commandFailed";
      completion(error, &status, 1, context);
    });
  });
  // True means only that the command was queued. Whether the player took it is known to the
  // completion alone.
  return true;
}

#endif

#ifndef MR_WITHOUT_OVERRIDE

namespace {

// Stores a change of the override and tells the watchers, who would
// otherwise keep showing the application it no longer (or now) names.
void change_override(const std::function<void(mr::Override&)>& change) {
  // Loading, changing and storing happen in one job, so two calls from different threads of this
  // process cannot overwrite each other's field.
  Worker::get().run([&](sd_bus* bus) {
    const mr::Override before = mr::load_override(bus);
    mr::Override after = before;
    change(after);
    // Setting the value that is already stored sends no signal, so watchers do not refresh for
    // nothing.
    if (after.enabled == before.enabled && after.app == before.app) return;
    // The store comes before the announcement, so that a watcher reading the override on the
    // signal finds the new value.
    mr::store_override(bus, after);
    mr::announce_override_change(bus);
  });
}

}  // namespace

MR_EXPORT void MRMediaRemoteSetNowPlayingApplicationOverrideEnabled(bool enabled) {
  change_override([enabled](mr::Override& value) { value.enabled = enabled; });
}

MR_EXPORT void MRMediaRemoteSetOverriddenNowPlayingApplication(const char* bundle_identifier) {
  // A null identifier is stored as an empty name. The enabled flag is left as it was.
  std::string app = bundle_identifier ? bundle_identifier : "";
  change_override([&](mr::Override& value) { value.app = app; });
}

#endif
