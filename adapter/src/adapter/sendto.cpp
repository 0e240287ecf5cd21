// sendto: a command (or a seek) for one chosen app, sent straight to it or
// through the Now Playing override for the length of one command.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "entry.hpp"
#include "kestrine.hpp"
#include "output.hpp"
#include "params.hpp"

namespace kestrine {

namespace {

using Clock = std::chrono::steady_clock;

// Sends one command to one chosen app by either of two paths. The direct path hands the command
// and its target to a MediaRemote function, waits for a completion callback and prints the
// outcome. The override path makes the app the now-playing one, sends an ordinary command or seek,
// then removes the override; it depends on the function pointers here, which loadOverride must
// fill first. Callbacks are given the serial dispatch queue, write into a record under its Group's
// mutex and call leave, while the calling thread waits with a deadline.
decltype(&MRMediaRemoteSetNowPlayingApplicationOverrideEnabled) setOverrideEnabled = nullptr;
decltype(&MRMediaRemoteSetOverriddenNowPlayingApplication) setOverriddenApplication = nullptr;

// Opens MediaRemote once more and looks up the two override functions.
// True when both exist.
bool loadOverride() {
  // The lookup is tried once per process. The flag is set before dlopen, so a failed open is not
  // repeated and later calls answer from the two pointers alone.
  static bool loaded = false;
  if (!loaded) {
    loaded = true;
    // init_globals already opened this path, so dlopen only adds a reference. The handle is not
    // closed, which keeps both pointers valid until the process ends.
    if (void* handle = dlopen(g_mediaRemote->path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      setOverrideEnabled = reinterpret_cast<decltype(setOverrideEnabled)>(
          dlsym(handle, "MRMediaRemoteSetNowPlayingApplicationOverrideEnabled"));
      setOverriddenApplication = reinterpret_cast<decltype(setOverriddenApplication)>(
          dlsym(handle, "MRMediaRemoteSetOverriddenNowPlayingApplication"));
    }
  }
  return setOverrideEnabled && setOverriddenApplication;
}

void clearOverride() {
  // Makes the call harmless when the lookup failed or never ran.
  if (!setOverrideEnabled || !setOverriddenApplication) return;
  // The override is on while the application is set to null and is switched off last, so neither a
  // chosen app nor the switch stays behind.
  setOverrideEnabled(true);
  setOverriddenApplication(nullptr);
  setOverrideEnabled(false);
}

// A round trip behind a command just sent: the now-playing application's
// process id, waited for at most 2 s.
void waitForCommandCompletion() {
  auto* mr = g_mediaRemote;
  // The wait is only a courtesy to the command: without this function it is skipped, and a timeout
  // is not reported.
  if (!mr->getNowPlayingApplicationPID) return;
  auto group = std::make_shared<Group>(1);
  mr->getNowPlayingApplicationPID(
      g_serialdispatchQueue->dispatch(), [](int, void* ctx) { take<Group>(ctx)->leave(); },
      context_of(group));
  group->wait_until(Clock::now() + std::chrono::seconds(2));
}

// The callback writes `matches` under the group's mutex. `bundle` is filled in before the request
// goes out.
struct CurrentMatch {
  Group group{1};
  bool matches = false;
  std::string bundle;
};

// Whether the now-playing application is now `bundle` (its own identifier
// or its parent's), asked at most 2 s.
bool overrideReached(const std::string& bundle) {
  auto* mr = g_mediaRemote;
  // Without these functions the question cannot be asked, so the override is taken to have worked
  // and the command is still sent.
  if (!mr->getNowPlayingClient || !mr->nowPlayingClientGetBundleIdentifier) return true;
  auto match = std::make_shared<CurrentMatch>();
  match->bundle = bundle;
  mr->getNowPlayingClient(
      g_serialdispatchQueue->dispatch(),
      [](const MRNowPlayingClient* client, void* ctx) {
        auto m = take<CurrentMatch>(ctx);
        auto* remote = g_mediaRemote;
        {
          std::lock_guard lock(m->group.mutex);
          if (client) {
            const char* id = remote->nowPlayingClientGetBundleIdentifier(client);
            const char* parent = remote->nowPlayingClientGetParentAppBundleIdentifier
                                     ? remote->nowPlayingClientGetParentAppBundleIdentifier(client)
                                     : nullptr;
            // A client "a.b.helper" with parent "a.b" matches the bundle "a.b". Null identifiers
            // are tested first because a std::string must not be compared with a null pointer.
            m->matches = (id && m->bundle == id) || (parent && m->bundle == parent);
          }
        }
        m->group.leave();
      },
      context_of(match));
  // No answer in time counts as not reached, so the caller asks again or gives up.
  if (!match->group.wait_until(Clock::now() + std::chrono::seconds(2))) return false;
  std::lock_guard lock(match->group.mutex);
  return match->matches;
}

std::optional<double> parse_seconds(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be one finite number: "12.5" gives 12.5, "12s" stops at the "s", "" has
  // nothing to read, and "inf" or an overflowing "1e999" fails the isfinite test.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

void print_json(const Json& json) {
  auto text = serialize(json);
  if (text) print_out(*text);
}

void send_override(int command, const std::string& bundle, const std::optional<std::string>& seek) {
  if (!loadOverride()) fail("The Now Playing override is not available on this system");
  std::optional<double> seconds;
  // A value here means a seek and `command` is not sent; missing or empty means the command is
  // sent. It is parsed before the override is touched, so a bad number changes nothing.
  if (seek && !seek->empty()) {
    seconds = parse_seconds(*seek);
    if (!seconds) failf("Invalid value for option 'seek': '%s'", seek->c_str());
  }
  // Both clean-ups are in place before the override is set: atexit for a normal exit, the signal
  // callback for the three signals, which would otherwise end the process without running atexit
  // functions.
  atexit(clearOverride);
  on_signals({SIGTERM, SIGINT, SIGHUP}, [](int signal) {
    clearOverride();
    // _exit skips the atexit functions, so the override is cleared by hand just before. SIGINT,
    // number 2, gives exit status 130.
    _exit(128 + signal);
  });
  clearOverride();
  setOverrideEnabled(true);
  setOverriddenApplication(bundle.c_str());

  // Only the chosen app may receive the command: when the override did not
  // make it current (it has no player) within 150 ms, nothing is sent. It
  // usually is current at once, and then nothing waits.
  const auto settled = Clock::now() + std::chrono::milliseconds(150);
  bool reached = overrideReached(bundle);
  while (!reached) {
    // With 4 ms left the pause is 4 ms instead of 10, followed by one last question. The limit is
    // checked between questions, each of which has its own wait.
    const auto left = settled - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
    reached = overrideReached(bundle);
  }
  bool accepted = false;
  if (!reached) {
    // Not accepted; reported below.
  } else if (seconds) {
    auto setElapsedTime = reinterpret_cast<decltype(&MRMediaRemoteSetElapsedTime)>(
        g_mediaRemote->lookup("MRMediaRemoteSetElapsedTime"));
    if (!setElapsedTime) {
      // Cleared before the failure is reported, so the override does not outlast this attempt.
      clearOverride();
      fail("MRMediaRemoteSetElapsedTime is not available");
    }
    setElapsedTime(*seconds);
    // The seek returns nothing that is checked, so accepted only means that the call was made.
    accepted = true;
  } else {
    accepted = g_mediaRemote->sendCommand && g_mediaRemote->sendCommand(command, nullptr);
  }
  // The override is held until this round trip ends or times out. Cleared earlier, the command
  // could be handled while another app is current.
  waitForCommandCompletion();
  clearOverride();

  Json out = Json::object();
  out["via"] = "override";
  out["bundleIdentifier"] = bundle;
  if (seconds) {
    out["command"] = "seek";
  } else {
    out["command"] = command;
  }
  // The JSON goes out before the failures below, so a caller gets accepted=false as well as the
  // error.
  out["accepted"] = accepted;
  print_json(out);
  if (!reached) failf("No now playing client for %s", bundle.c_str());
  if (!accepted) failf("Failed to send command %d", command);
}

// `answered` tells a completion with error 0 from no completion at all.
struct Completion {
  Group group{1};
  bool answered = false;
  int error = 0;
  std::vector<std::string> statuses;
};

void on_completion(int error, const char* const* statuses, size_t count, void* ctx) {
  auto c = take<Completion>(ctx);
  {
    std::lock_guard lock(c->group.mutex);
    c->answered = true;
    c->error = error;
    for (size_t i = 0; i < count; ++i) {
      // Null entries are skipped, so the list can be shorter than `count`.
      if (statuses[i]) c->statuses.emplace_back(statuses[i]);
    }
  }
  c->group.leave();
}

struct ClientMatch {
  Group group{1};
  const MRPlayerPath* path = nullptr;
  std::string bundle;
};

// The player path of the first client whose own or parent identifier is
// the bundle.
const MRPlayerPath* playerPathFor(const std::string& bundle) {
  auto* mr = g_mediaRemote;
  auto match = std::make_shared<ClientMatch>();
  match->bundle = bundle;
  mr->getNowPlayingClients(
      g_serialdispatchQueue->dispatch(),
      [](const MRNowPlayingClient* const* clients, size_t count, void* ctx) {
        auto m = take<ClientMatch>(ctx);
        auto* remote = g_mediaRemote;
        {
          std::lock_guard lock(m->group.mutex);
          // The search ends at the first path made. If a matching client yields a null path, the
          // later clients are still tried.
          for (size_t i = 0; i < count && !m->path; ++i) {
            const char* id = remote->nowPlayingClientGetBundleIdentifier(clients[i]);
            const char* parent = remote->nowPlayingClientGetParentAppBundleIdentifier
                                     ? remote->nowPlayingClientGetParentAppBundleIdentifier(clients[i])
                                     : nullptr;
            if ((id && m->bundle == id) || (parent && m->bundle == parent)) {
              m->path = remote->nowPlayingPlayerPathCreate(remote->getLocalOrigin(), clients[i], nullptr);
            }
          }
        }
        m->group.leave();
      },
      context_of(match));
  // The result needs no check: after a timeout the path is still null, which the caller reports as
  // no client.
  match->group.wait_until(Clock::now() + std::chrono::seconds(3));
  std::lock_guard lock(match->group.mutex);
  return match->path;
}

void send_direct(int command, const std::string& bundle, const std::string& route) {
  auto* mr = g_mediaRemote;
  auto* queue = g_serialdispatchQueue->dispatch();
  auto completion = std::make_shared<Completion>();
  // Stays null in the JSON for the "player" route, where no immediate result is taken; the app
  // routes overwrite it.
  Json accepted = nullptr;
  if (route == "app" || route == "app-null") {
    auto sendToApp = reinterpret_cast<decltype(&MRMediaRemoteSendCommandToApp)>(
        mr->lookup("MRMediaRemoteSendCommandToApp"));
    if (!sendToApp) fail("MRMediaRemoteSendCommandToApp is not available");
    // The one difference between the two app routes: "app" passes the local origin if it can be
    // had, "app-null" passes null.
    const MROrigin* origin = route == "app" && mr->getLocalOrigin ? mr->getLocalOrigin() : nullptr;
    accepted = sendToApp(command, nullptr, origin, bundle.c_str(), 0, queue, on_completion,
                         context_of(completion));
  } else {
    auto sendToPlayer = reinterpret_cast<decltype(&MRMediaRemoteSendCommandToPlayer)>(
        mr->lookup("MRMediaRemoteSendCommandToPlayer"));
    if (!sendToPlayer) fail("MRMediaRemoteSendCommandToPlayer is not available");
    // playerPathFor calls these four without testing them. The parent identifier function is
    // optional and tested there.
    if (!mr->getNowPlayingClients || !mr->nowPlayingClientGetBundleIdentifier ||
        !mr->getLocalOrigin || !mr->nowPlayingPlayerPathCreate) {
      fail("Player paths are not supported on this system");
    }
    const MRPlayerPath* path = playerPathFor(bundle);
    if (!path) failf("No now playing client for %s", bundle.c_str());
    sendToPlayer(command, nullptr, path, 0, queue, on_completion, context_of(completion));
  }
  bool answered = completion->group.wait_until(Clock::now() + std::chrono::seconds(3));
  // After a timeout the callback may still arrive, so the fields are read under the lock it writes
  // with.
  std::lock_guard lock(completion->group.mutex);
  Json out = Json::object();
  out["via"] = route;
  out["bundleIdentifier"] = bundle;
  out["command"] = command;
  out["accepted"] = accepted;
  out["answered"] = answered && completion->answered;
  out["error"] = completion->answered ? Json(completion->error) : Json(nullptr);
  out["statuses"] = completion->statuses;
  print_json(out);
}

}  // namespace

void adapter_sendto(int command, const std::optional<std::string>& bundle_id,
                    const std::optional<std::string>& via, const std::optional<std::string>& seek) {
  if (!bundle_id || bundle_id->empty()) fail("Missing option --bundle-id");
  std::string route = via && !via->empty() ? *via : "app";
  // The bundle identifier is checked before the route, so "clear" needs one too, although it does
  // not use it.
  if (route == "clear") {
    if (loadOverride()) clearOverride();
    print_out("{\"via\":\"clear\"}");
    return;
  }
  if (route == "override") {
    send_override(command, *bundle_id, seek);
    return;
  }
  // `seek` is not passed on: only the override route uses it.
  if (route == "app" || route == "app-null" || route == "player") {
    send_direct(command, *bundle_id, route);
    return;
  }
  failf("Unknown --via value: %s", route.c_str());
}

void adapter_sendto_env() {
  adapter_sendto(param_int("sendto", 0, "command"), option("bundle-id"), option("via"),
                 option("seek"));
}

}  // namespace kestrine
