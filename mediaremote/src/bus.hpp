// The library's bus thread and the small typed layer over sd-bus that the
// MPRIS reads use.
//
// All bus traffic runs on one thread that owns the session-bus connection
// (sd-bus connections are not thread-safe). Callers post jobs to it; a job
// runs with the connection, which is null when the bus cannot be reached.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mr {

// The longest art address read from a player: room for the largest
// artwork as a base64 "data:" address with its header.
inline constexpr std::size_t kMaxArtworkUrlBytes = 16 * 1024 * 1024 / 3 * 4 + 4 + 256;

// A value read from a variant, reduced to the forms MPRIS uses. Texts are
// bounded (64 KiB each, 64 per list; an art address longer than
// kMaxArtworkUrlBytes is dropped).
struct BusValue {
  enum class Kind { None, Bool, Int, Double, String, Strings, Dict };
  Kind kind = Kind::None;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;  // String, and object paths
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, BusValue>> dict;

  const BusValue* find(const std::string& key) const;
};

using BusDict = std::vector<std::pair<std::string, BusValue>>;

class Worker {
 public:
  // The process-wide worker; started on first use and never stopped.
  static Worker& get();

  // Runs `job` on the bus thread, in posting order. Any thread.
  void post(std::function<void(sd_bus*)> job);

  // Runs `job` on the bus thread and waits for its result. Not from the bus
  // thread itself.
  template <class F>
  auto run(F job) -> decltype(job(static_cast<sd_bus*>(nullptr))) {
    using R = decltype(job(static_cast<sd_bus*>(nullptr)));
    std::promise<R> done;
    auto result = done.get_future();
    post([&](sd_bus* bus) {
      if constexpr (std::is_void_v<R>) {
        job(bus);
        done.set_value();
      } else {
        done.set_value(job(bus));
      }
    });
    return result.get();
  }

  // Signals of interest (MPRIS property changes, seeks, players coming and
  // going, override changes) are reported to `handler` on the bus thread
  // while it is set; the loss of the bus connection once, as
  // MRNotificationConnectionLost.
  void watch(std::function<void(int kind)> handler);
  // True while a handler is set: this process watches for changes. Bus
  // thread only.
  bool watching() const;

 private:
  Worker();
  void loop();
  void open_bus();
  void close_bus();
  void add_matches();

  struct State;
  State* state_;
};

// Blocking helpers for jobs on the bus thread. A command waits at most one
// second for its answer, a read of a player's properties at most
// `kReadTimeoutUsec`: a player that does not answer that soon (a frozen
// app) counts as having no answer, and is not asked again until it answers
// (unanswered.hpp): calls to it fail at once, and it is not listed.
constexpr uint64_t kCallTimeoutUsec = 1'000'000;
constexpr uint64_t kReadTimeoutUsec = 500'000;

// Reads without waiting: `done` runs later on the bus thread with the answer,
// or with none after an error or `kReadTimeoutUsec`. Several such reads run
// side by side, so a player that does not answer holds up no other.
void get_all_async(sd_bus* bus, const std::string& name, const char* interface,
                   std::function<void(std::optional<BusDict>)> done);
void get_property_async(sd_bus* bus, const std::string& name, const char* interface,
                        const char* property, std::function<void(std::optional<BusValue>)> done);
// The process id behind a bus name, 0 when it is not known.
void connection_pid_async(sd_bus* bus, const std::string& name, std::function<void(int)> done);
// Serves the bus from inside a job until `done()` holds or a little more
// than the read time-out has passed (the reads sent before it have ended by
// then, answered or timed out).
void process_until(sd_bus* bus, const std::function<bool()>& done);

// The MPRIS players on the bus, sorted; proxies of other players and players
// that do not answer left out.
std::vector<std::string> list_player_names(sd_bus* bus);
int connection_pid(sd_bus* bus, const std::string& name);
std::optional<BusValue> get_property(sd_bus* bus, const std::string& name, const char* interface,
                                     const char* property);
std::optional<BusDict> get_all(sd_bus* bus, const std::string& name, const char* interface);
bool call_method(sd_bus* bus, const std::string& name, const char* method);
bool call_seek(sd_bus* bus, const std::string& name, int64_t offset_us);
bool call_set_position(sd_bus* bus, const std::string& name, const std::string& track_id,
                       int64_t position_us);
bool set_property_bool(sd_bus* bus, const std::string& name, const char* property, bool value);
bool set_property_double(sd_bus* bus, const std::string& name, const char* property, double value);
bool set_property_string(sd_bus* bus, const std::string& name, const char* property,
                         const std::string& value);
// The bus's id as hex text, empty when unknown.
std::string bus_id(sd_bus* bus);

// Tells every watcher on the bus (in any process) that the override
// changed; they see it as an application change.
void announce_override_change(sd_bus* bus);
// Tells them that a player stopped or started answering (unanswered.hpp).
void announce_players_change(sd_bus* bus);

}  // namespace mr
