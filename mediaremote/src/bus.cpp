/*
 * Runs one connection to the user's message bus on a background thread and offers blocking and
 * asynchronous calls to media players over it. Jobs are queued under a mutex and an eventfd wakes
 * the loop, which runs them, lets sd-bus dispatch replies and signals, and then sleeps in poll.
 * The connection, the handler and the flags belong to that thread, so the helpers are meant to be
 * called from jobs. A lost connection is not reopened: later jobs get a null bus, on which the
 * helpers return early. Players that let a read or call time out are noted, and later calls to
 * them fail at once while the mark holds.
 */
#include "bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "mediaremote.h"
#include "unanswered.hpp"

namespace mr {

namespace {

// The final dot belongs to the prefix, so the bare name "org.mpris.MediaPlayer2" is not taken for
// a player.
constexpr const char* kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
// Our own signal: the per-user override changed.
constexpr const char* kOverridePath = "/so/orvane/MediaRemote";
// The match rules in add_matches spell out the same path, interface and member names, so a change
// here must be made there too.
constexpr const char* kOverrideInterface = "so.orvane.MediaRemote";
constexpr const char* kOverrideMember = "OverrideChanged";
constexpr const char* kPlayersMember = "PlayersChanged";

bool is_player_name(const std::string& name) {
  return name.rfind(kMprisPrefix, 0) == 0;
}

// RAII for messages and errors of one call.
struct Call {
  // Both fields start out empty, so the destructor also works when a call fails before anything is
  // sent. Texts read from the reply point into it, so they must be copied before the Call goes out
  // of scope.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// What a player's texts may hold: longer texts are cut, longer lists of
// texts lose their tail. An art address may be as long as the largest
// artwork written as a "data:" address; a longer one is dropped, not cut (a
// cut address names something else).
constexpr std::size_t kMaxText = 64 * 1024;
// Together with kMaxText this bounds what one list can hold: 64 texts of 65536 bytes are 4 MiB.
constexpr std::size_t kMaxTexts = 64;
constexpr std::size_t kMaxArtUrl = kMaxArtworkUrlBytes;

// `text` up to `limit` bytes, cut before a UTF-8 sequence that would not fit.
std::string bounded_text(const char* text, std::size_t limit) {
  if (!text) return {};
  // Looking one byte past the limit tells a text that just fits from a longer one, without
  // scanning all of a huge text.
  std::size_t n = strnlen(text, limit + 1);
  if (n > limit) {
    // Here text[n] is the first byte to be dropped; while it is a continuation byte, the cut moves
    // back. With limit 4 and "abcé" (5 bytes), n goes from 4 to 3, where the lead byte of "é"
    // stands, and "abc" is kept.
    n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(text, n);
}

// With `drop_long`, a text longer than the limit reads as None.
bool read_value(sd_bus_message* m, BusValue& out, std::size_t text_limit = kMaxText,
                bool drop_long = false);

// Entries are appended in message order and repeated keys are kept. After a false result `out` may
// hold the entries read so far, so callers should discard it.
bool read_dict(sd_bus_message* m, BusDict& out) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0) return false;
    const std::string name = bounded_text(key, kMaxText);
    // Only the art address gets the larger limit, and with it the rule that an overlong text is
    // dropped whole.
    const bool art = name == "mpris:artUrl";
    BusValue value;
    if (!read_value(m, value, art ? kMaxArtUrl : kMaxText, art)) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
    // A value that was skipped or dropped still leaves its key in the dictionary, with the kind
    // None, so finding a key does not prove that it has a usable value.
    out.emplace_back(name, std::move(value));
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Reads the next complete value, texts bounded as above; forms MPRIS does
// not use are skipped and read as None.
bool read_value(sd_bus_message* m, BusValue& out, std::size_t text_limit, bool drop_long) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
  switch (type) {
    case 'v': {
      if (sd_bus_message_enter_container(m, 'v', contents) < 0) return false;
      // Variants are unwrapped by recursion, so `out` receives the inner value and the text limit
      // still applies to it.
      if (!read_value(m, out, text_limit, drop_long)) return false;
      return sd_bus_message_exit_container(m) >= 0;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* text = nullptr;
      if (sd_bus_message_read_basic(m, type, &text) < 0) return false;
      // The text has already been consumed, so returning true with `out` untouched lets the rest
      // of the message be read as usual.
      if (drop_long && text && strnlen(text, text_limit + 1) > text_limit) return true;
      out.kind = BusValue::Kind::String;
      out.s = bounded_text(text, text_limit);
      return true;
    }
    case 'b': {
      // sd-bus stores a boolean as an int; a C++ bool here would be too small for what it writes.
      int value = 0;
      if (sd_bus_message_read_basic(m, 'b', &value) < 0) return false;
      out.kind = BusValue::Kind::Bool;
      out.b = value != 0;
      return true;
    }
    case 'd': {
      double value = 0;
      if (sd_bus_message_read_basic(m, 'd', &value) < 0) return false;
      out.kind = BusValue::Kind::Double;
      out.d = value;
      return true;
    }
    case 'y': {
      uint8_t v = 0;
      if (sd_bus_message_read_basic(m, type, &v) < 0) return false;
      out.kind = BusValue::Kind::Int;
      out.i = v;
      return true;
    }
    case 'n':
    case 'q': {
      uint16_t v = 0;
      if (sd_bus_message_read_basic(m, type, &v) < 0) return false;
      out.kind = BusValue::Kind::Int;
      // The same 16 bits are read for both types and the cast restores the sign: 0xFFFF becomes -1
      // for 'n' and 65535 for 'q'.
      out.i = type == 'n' ? static_cast<int16_t>(v) : v;
      return true;
    }
    case 'i':
    case 'u': {
      uint32_t v = 0;
      if (sd_bus_message_read_basic(m, type, &v) < 0) return false;
      out.kind = BusValue::Kind::Int;
      out.i = type == 'i' ? static_cast<int32_t>(v) : v;
      return true;
    }
    case 'x':
    case 't': {
      uint64_t v = 0;
      if (sd_bus_message_read_basic(m, type, &v) < 0) return false;
      out.kind = BusValue::Kind::Int;
      // Both 64-bit types share one signed field, so a 't' keeps its value up to 2^63 - 1.
      out.i = static_cast<int64_t>(v);
      return true;
    }
    case 'a': {
      if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
        if (sd_bus_message_enter_container(m, 'a', contents) < 0) return false;
        out.kind = BusValue::Kind::Strings;
        const char* text = nullptr;
        int r;
        while ((r = sd_bus_message_read_basic(m, contents[0], &text)) > 0) {
          // Texts beyond the limit are still read, only not stored, because the array has to be at
          // its end before it can be left.
          if (out.strings.size() < kMaxTexts) out.strings.push_back(bounded_text(text, kMaxText));
        }
        if (r < 0) return false;
        return sd_bus_message_exit_container(m) >= 0;
      }
      if (contents && std::strcmp(contents, "{sv}") == 0) {
        out.kind = BusValue::Kind::Dict;
        return read_dict(m, out.dict);
      }
      break;
    }
    default:
      break;
  }
  std::string signature(1, type);
  // Skipping an array needs its element type as well: for an array of 32-bit integers the
  // signature becomes "a" plus "i", or "ai".
  if (type == 'a' && contents) signature += contents;
  return sd_bus_message_skip(m, signature.c_str()) >= 0;
}

// Blocks until a reply, an error or the time-out, and returns a negative errno on failure. The
// variadic arguments are not converted, so each must have the width its type letter asks for, such
// as int64_t for "x" and int for "b".
int call_bus(sd_bus* bus, const std::string& name, const char* interface, const char* member,
             Call& call, uint64_t timeout_usec, const char* types = nullptr, ...) {
  // A player that let a call time out is not waited for again.
  if (is_player_name(name) && unanswered(bus, name)) return -ETIMEDOUT;
  sd_bus_message* message = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &message, name.c_str(), kMprisPath, interface, member);
  if (r < 0) return r;
  if (types) {
    va_list args;
    va_start(args, types);
    r = sd_bus_message_appendv(message, types, args);
    va_end(args);
  }
  if (r >= 0) r = sd_bus_call(bus, message, timeout_usec, &call.error, &call.reply);
  sd_bus_message_unref(message);
  // Only player names are marked. A slow answer from the bus daemon or another service must not
  // get it shut out.
  if (r == -ETIMEDOUT && is_player_name(name)) note_unanswered(bus, name);
  return r;
}

}  // namespace

const BusValue* BusValue::find(const std::string& key) const {
  // The first of several equal keys wins. The result points into this value's dictionary and is
  // good only until that changes; a value that is no dictionary has no entries and gives null.
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- the bus thread ----

struct Worker::State {
  std::mutex mutex;
  std::deque<std::function<void(sd_bus*)>> jobs;  // guarded by mutex
  // The address of this object is handed to sd-bus with each match, so a new handler is assigned
  // into it and the object itself has to stay where it is.
  std::function<void(int)> handler;               // bus thread only
  int wake_fd = -1;
  sd_bus* bus = nullptr;  // bus thread only
  bool matched = false;   // bus thread only
  bool lost = false;      // bus thread only: the connection is gone for good
};

Worker& Worker::get() {
  // Never destroyed: the thread may still run while the process exits.
  static Worker* worker = new Worker();
  return *worker;
}

Worker::Worker() : state_(new State) {
  // The descriptor must exist before the thread starts, as the loop polls it and post writes to
  // it. It is non-blocking so that draining it can never stall the loop.
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread([this] { loop(); }).detach();
}

void Worker::post(std::function<void(sd_bus*)> job) {
  {
    std::lock_guard lock(state_->mutex);
    // The job is queued before the wake-up is written. The other way round, the loop could drain
    // the counter, find no job and go back to sleep with the job still waiting.
    state_->jobs.push_back(std::move(job));
  }
  uint64_t one = 1;
  if (write(state_->wake_fd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; the loop also polls the queue.
  }
}

// Reads the handler without a lock, so it may be called on the bus thread only.
bool Worker::watching() const {
  return static_cast<bool>(state_->handler);
}

void Worker::watch(std::function<void(int kind)> handler) {
  // The handler is swapped inside a job, so it needs no lock and the change takes effect in order
  // with the jobs posted before it.
  post([this, handler = std::move(handler)](sd_bus*) mutable {
    state_->handler = std::move(handler);
    // Clearing the handler leaves the matches in place; on_signal ignores what arrives while the
    // handler is empty.
    if (!state_->handler) return;
    // A handler set after the connection was lost would otherwise hear nothing, as close_bus
    // reported the loss before it was there.
    if (state_->lost) {
      state_->handler(MRNotificationConnectionLost);
      return;
    }
    add_matches();
  });
}

void Worker::open_bus() {
  if (sd_bus_open_user(&state_->bus) < 0) {
    // The thread goes on without a connection, so posted jobs still run and can give their callers
    // an empty answer.
    state_->bus = nullptr;
    state_->lost = true;
  }
}

void Worker::close_bus() {
  sd_bus_flush_close_unref(state_->bus);
  // The state is settled before the handler is told, so what it calls already finds the connection
  // gone.
  state_->bus = nullptr;
  state_->lost = true;
  if (state_->handler) state_->handler(MRNotificationConnectionLost);
}

namespace {

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<std::function<void(int)>*>(userdata);
  if (!*handler) return 0;
  const char* member = sd_bus_message_get_member(m);
  // A change of track details, a seek or a body that cannot be read is reported as a change of the
  // info.
  int kind = MRNotificationInfoChanged;
  if (member &&
      (std::strcmp(member, "NameOwnerChanged") == 0 || std::strcmp(member, kOverrideMember) == 0 ||
       std::strcmp(member, kPlayersMember) == 0)) {
    kind = MRNotificationApplicationChanged;
  } else if (member && std::strcmp(member, "PropertiesChanged") == 0) {
    const char* interface = nullptr;
    // The interface name comes first in the body and must be read to reach the dictionary of
    // changed properties behind it.
    if (sd_bus_message_read_basic(m, 's', &interface) >= 0) {
      BusDict changed;
      if (read_dict(m, changed)) {
        for (const auto& [key, value] : changed) {
          // One signal gives one notification: if Metadata and PlaybackStatus change together, the
          // playing change is what gets reported.
          if (key == "PlaybackStatus") kind = MRNotificationIsPlayingChanged;
        }
      }
    }
  }
  (*handler)(kind);
  return 0;
}

}  // namespace

void Worker::add_matches() {
  if (!state_->bus || state_->matched) return;
  // The flag keeps the rules from being added again with each new handler, which would deliver
  // every signal several times.
  state_->matched = true;
  const char* rules[] = {
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path='/org/mpris/MediaPlayer2'",
      "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',"
      "path='/org/mpris/MediaPlayer2'",
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'",
      "type='signal',interface='so.orvane.MediaRemote',member='OverrideChanged',"
      "path='/so/orvane/MediaRemote'",
      "type='signal',interface='so.orvane.MediaRemote',member='PlayersChanged',"
      "path='/so/orvane/MediaRemote'",
  };
  for (const char* rule : rules) {
    // With no slot requested, each match lives as long as the connection and needs no cleanup of
    // its own.
    sd_bus_add_match(state_->bus, nullptr, rule, on_signal, &state_->handler);
  }
}

void Worker::loop() {
  open_bus();
  for (;;) {
    for (;;) {
      std::function<void(sd_bus*)> job;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->jobs.empty()) break;
        // The job is taken out under the lock but run without it, so a job may itself post more
        // work. Such work is run in this same pass, before the thread sleeps.
        job = std::move(state_->jobs.front());
        state_->jobs.pop_front();
      }
      job(state_->bus);
    }
    if (state_->bus) {
      int r;
      // Everything pending is dispatched before poll. A blocking call may have left signals in
      // sd-bus's own queue, and the socket would not show those as readable.
      while ((r = sd_bus_process(state_->bus, nullptr)) > 0) {
      }
      // The bus went away (its daemon ended, or it dropped us): every later
      // job runs without a connection.
      if (r < 0 || !sd_bus_is_open(state_->bus)) close_bus();
    }
    // Without a connection only the wake descriptor is polled, with no time limit, so the thread
    // sleeps until the next post.
    pollfd fds[2] = {{state_->wake_fd, POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (state_->bus) {
      fds[1].fd = sd_bus_get_fd(state_->bus);
      int events = sd_bus_get_events(state_->bus);
      fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
      uint64_t until = 0;
      if (sd_bus_get_timeout(state_->bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        // The wait is rounded up to whole milliseconds: 1500 µs gives (1500 + 999) / 1000 = 2.
        // Rounding down would wake the loop too early and make it spin until the time is reached.
        // A moment already past gives 0.
        timeout_ms = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
      }
    }
    if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count = 0;
      // Reading resets the counter to zero, however many posts were added up in it. Left unread,
      // it would make each later poll return at once.
      if (read(state_->wake_fd, &count, sizeof count) < 0) {
        // Nothing to drain.
      }
    }
  }
}

// ---- blocking helpers ----

namespace {

// Proxies that republish another player under a name of their own
// (playerctld follows the active player): listing them would show that
// player twice.
bool is_player_proxy(const char* bus_name) {
  static constexpr const char* kProxies[] = {"playerctld"};
  // Skipping the prefix is valid only for a name that starts with it, so callers have to test that
  // first.
  const char* rest = bus_name + std::strlen(kMprisPrefix);
  for (const char* proxy : kProxies) {
    const std::size_t n = std::strlen(proxy);
    // The name must end or go on with a dot after the proxy's name: "playerctld" and
    // "playerctld.x" match, "playerctldx" does not.
    if (std::strncmp(rest, proxy, n) == 0 && (rest[n] == '\0' || rest[n] == '.')) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> list_player_names(sd_bus* bus) {
  std::vector<std::string> names;
  if (!bus) return names;
  char** list = nullptr;
  // Passing null for the last argument leaves out names that could merely be started, so only
  // those now on the bus are listed.
  if (sd_bus_list_names(bus, &list, nullptr) < 0 || !list) return names;
  for (char** p = list; *p; ++p) {
    // The order of these tests matters, as is_player_proxy relies on the prefix being there. A
    // name that is nothing but the prefix is left out.
    if (std::strncmp(*p, kMprisPrefix, std::strlen(kMprisPrefix)) == 0 &&
        std::strlen(*p) > std::strlen(kMprisPrefix) && !is_player_proxy(*p) &&
        !unanswered(bus, *p)) {
      names.emplace_back(*p);
    }
    // The caller owns each string as well as the array, so names that were not chosen are freed
    // too.
    free(*p);
  }
  free(list);
  // Sorting makes the order independent of the one in which the bus happens to list the names.
  std::sort(names.begin(), names.end());
  return names;
}

int connection_pid(sd_bus* bus, const std::string& name) {
  if (!bus) return 0;
  sd_bus_creds* creds = nullptr;
  pid_t pid = 0;
  if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) {
    // Any failure ends as 0, the same value that a missing connection gives.
    if (sd_bus_creds_get_pid(creds, &pid) < 0) pid = 0;
  }
  sd_bus_creds_unref(creds);
  return pid;
}

std::optional<BusValue> get_property(sd_bus* bus, const std::string& name, const char* interface,
                                     const char* property) {
  if (!bus) return std::nullopt;
  Call call;
  if (call_bus(bus, name, "org.freedesktop.DBus.Properties", "Get", call, kReadTimeoutUsec, "ss",
               interface, property) < 0) {
    return std::nullopt;
  }
  BusValue value;
  // The reply holds a variant, which read_value unwraps. The texts are copied, so the value
  // outlives the reply that is freed on return.
  if (!read_value(call.reply, value)) return std::nullopt;
  return value;
}

std::optional<BusDict> get_all(sd_bus* bus, const std::string& name, const char* interface) {
  if (!bus) return std::nullopt;
  Call call;
  if (call_bus(bus, name, "org.freedesktop.DBus.Properties", "GetAll", call, kReadTimeoutUsec, "s",
               interface) < 0) {
    return std::nullopt;
  }
  BusDict dict;
  // An empty dictionary is a success and differs from nullopt, which means that no readable answer
  // came.
  if (!read_dict(call.reply, dict)) return std::nullopt;
  return dict;
}

namespace {

template <class T>
struct Pending {
  std::function<void(std::optional<T>)> done;
  // Kept so that on_reply can mark the player when its time runs out, long after the sending
  // function has returned.
  sd_bus* bus = nullptr;
  std::string name;  // the destination
};

template <class T>
int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  // Taking ownership first frees the record on every path, after `done` has run.
  std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(userdata));
  std::optional<T> value;
  // sd-bus reports the time-out of an asynchronous call as an error reply of this kind, so this is
  // the counterpart of -ETIMEDOUT in call_bus.
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)) {
    if (is_player_name(pending->name)) note_unanswered(pending->bus, pending->name);
  } else if (!sd_bus_message_is_method_error(reply, nullptr)) {
    T read;
    bool ok;
    if constexpr (std::is_same_v<T, BusDict>) {
      ok = read_dict(reply, read);
    } else {
      ok = read_value(reply, read);
    }
    // A reply that could be read only in part is passed on as nullopt rather than as half a value.
    if (ok) value = std::move(read);
  }
  pending->done(std::move(value));
  return 0;
}

// Sends `message` (and drops this reference to it) with a reply handler; on
// a failed send `done` runs at once.
template <class T>
void send_async(sd_bus* bus, const std::string& name, sd_bus_message* message, int built,
                std::function<void(std::optional<T>)> done) {
  auto* pending = new Pending<T>{std::move(done), bus, name};
  // The result of building the message is handed in, so a failed build and a failed send share the
  // one failure path below.
  int r = built;
  if (r >= 0) {
    r = sd_bus_call_async(bus, nullptr, message, on_reply<T>, pending, kReadTimeoutUsec);
  }
  sd_bus_message_unref(message);
  if (r < 0) {
    // The reply handler will never run for a call that was not sent, so the record is freed here.
    // After a successful send it belongs to on_reply.
    std::unique_ptr<Pending<T>> failed(pending);
    failed->done(std::nullopt);
  }
}

template <class T>
void properties_async(sd_bus* bus, const std::string& name, const char* member,
                      std::function<void(std::optional<T>)> done, const char* interface,
                      const char* property) {
  // A player that let a call time out is not waited for again.
  if (!bus || (is_player_name(name) && unanswered(bus, name))) {
    done(std::nullopt);
    return;
  }
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus, &message, name.c_str(), kMprisPath,
                                         "org.freedesktop.DBus.Properties", member);
  if (r >= 0) {
    // Get needs the interface and the property, GetAll only the interface; a null property picks
    // the second form.
    r = property ? sd_bus_message_append(message, "ss", interface, property)
                 : sd_bus_message_append(message, "s", interface);
  }
  send_async<T>(bus, name, message, r, std::move(done));
}

}  // namespace

// `done` may run before this returns, namely without a bus, for a marked player or when sending
// fails, so callers must be ready for it before they call.
void get_all_async(sd_bus* bus, const std::string& name, const char* interface,
                   std::function<void(std::optional<BusDict>)> done) {
  properties_async<BusDict>(bus, name, "GetAll", std::move(done), interface, nullptr);
}

void get_property_async(sd_bus* bus, const std::string& name, const char* interface,
                        const char* property, std::function<void(std::optional<BusValue>)> done) {
  properties_async<BusValue>(bus, name, "Get", std::move(done), interface, property);
}

void connection_pid_async(sd_bus* bus, const std::string& name, std::function<void(int)> done) {
  if (!bus) {
    done(0);
    return;
  }
  sd_bus_message* message = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &message, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID");
  if (r >= 0) r = sd_bus_message_append(message, "s", name.c_str());
  send_async<BusValue>(
      bus, "org.freedesktop.DBus", message, r,
      [done = std::move(done)](std::optional<BusValue> pid) {
        // The number arrives bare rather than in a variant, which read_value also accepts. No
        // answer or another kind of value gives 0.
        done(pid && pid->kind == BusValue::Kind::Int ? static_cast<int>(pid->i) : 0);
      });
}

// Dispatches the bus from within a job until `done` holds, so several asynchronous reads can be
// awaited together. It does not tell whether it gave up, so the caller has to look at its own
// results. sd-bus refuses nested processing, so this cannot be used inside a signal or reply
// handler.
void process_until(sd_bus* bus, const std::function<bool()>& done) {
  if (!bus) return;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A little past the reads' own time-out, so that a read that is not
  // answered ends through its time-out here, and its player is marked.
  const uint64_t deadline = static_cast<uint64_t>(start.tv_sec) * 1'000'000 + start.tv_nsec / 1000 +
                            kReadTimeoutUsec + kReadTimeoutUsec / 5;
  while (!done()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // While there are messages, they are handled without waiting, and `done` is tested after each
    // one.
    if (r > 0) continue;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    if (now_us >= deadline) return;
    if (sd_bus_wait(bus, deadline - now_us) < 0) return;
  }
}

bool call_method(sd_bus* bus, const std::string& name, const char* method) {
  if (!bus) return false;
  Call call;
  return call_bus(bus, name, "org.mpris.MediaPlayer2.Player", method, call, kCallTimeoutUsec) >= 0;
}

// The offset is relative to the current position and in microseconds; a negative one goes back.
bool call_seek(sd_bus* bus, const std::string& name, int64_t offset_us) {
  if (!bus) return false;
  Call call;
  return call_bus(bus, name, "org.mpris.MediaPlayer2.Player", "Seek", call, kCallTimeoutUsec, "x",
                  offset_us) >= 0;
}

// The position is absolute. sd-bus refuses a track id that is not a valid object path, so the
// result is then false without any call being made.
bool call_set_position(sd_bus* bus, const std::string& name, const std::string& track_id,
                       int64_t position_us) {
  if (!bus) return false;
  Call call;
  return call_bus(bus, name, "org.mpris.MediaPlayer2.Player", "SetPosition", call, kCallTimeoutUsec,
                  "ox", track_id.c_str(), position_us) >= 0;
}

namespace {

bool set_property(sd_bus* bus, const std::string& name, const char* property, const char* type,
                  const void* value) {
  if (!bus) return false;
  Call call;
  int r;
  // The type letter decides how `value` is read, so it must point to an int for "b", a double for
  // "d" and a terminated text for "s".
  if (*type == 'b') {
    r = call_bus(bus, name, "org.freedesktop.DBus.Properties", "Set", call, kCallTimeoutUsec, "ssv",
                 "org.mpris.MediaPlayer2.Player", property, "b", *static_cast<const int*>(value));
  } else if (*type == 'd') {
    r = call_bus(bus, name, "org.freedesktop.DBus.Properties", "Set", call, kCallTimeoutUsec, "ssv",
                 "org.mpris.MediaPlayer2.Player", property, "d",
                 *static_cast<const double*>(value));
  } else {
    r = call_bus(bus, name, "org.freedesktop.DBus.Properties", "Set", call, kCallTimeoutUsec, "ssv",
                 "org.mpris.MediaPlayer2.Player", property, "s", static_cast<const char*>(value));
  }
  return r >= 0;
}

}  // namespace

bool set_property_bool(sd_bus* bus, const std::string& name, const char* property, bool value) {
  // Widened to int because set_property reads an int through the pointer, and sd-bus expects one
  // for a boolean.
  int v = value ? 1 : 0;
  return set_property(bus, name, property, "b", &v);
}

bool set_property_double(sd_bus* bus, const std::string& name, const char* property, double value) {
  return set_property(bus, name, property, "d", &value);
}

bool set_property_string(sd_bus* bus, const std::string& name, const char* property,
                         const std::string& value) {
  return set_property(bus, name, property, "s", value.c_str());
}

void announce_override_change(sd_bus* bus) {
  if (!bus) return;
  sd_bus_emit_signal(bus, kOverridePath, kOverrideInterface, kOverrideMember, nullptr);
  // Emitting may only queue the signal. The flush writes it out now, so it is not left waiting for
  // the loop's next turn.
  sd_bus_flush(bus);
}

void announce_players_change(sd_bus* bus) {
  if (!bus) return;
  sd_bus_emit_signal(bus, kOverridePath, kOverrideInterface, kPlayersMember, nullptr);
  sd_bus_flush(bus);
}

std::string bus_id(sd_bus* bus) {
  if (!bus) return {};
  // Returns the bus's own id as hexadecimal text, or an empty text when it cannot be read.
  sd_id128_t id;
  if (sd_bus_get_bus_id(bus, &id) < 0) return {};
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

}  // namespace mr
