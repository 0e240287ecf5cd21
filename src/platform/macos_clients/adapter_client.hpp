// The engine's client of the Kestrine adapter: runs the driver script as a
// short-lived child, reads its JSON output, caches the all-apps read and
// sends override commands. Engine thread only (the cache has its lock all
// the same: the adapter process runs while it is held).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sources.hpp"
#include "platform/linux/adapter_process.hpp"
#include "support/json_record.hpp"
#include "support/process.hpp"
#include "support/thread.hpp"

template <>
struct tw::json::Record<tunewell::Client> {
  static constexpr const char* name = "Client";
  static constexpr auto fields = std::make_tuple(
      tw::json::field_optional("bundleIdentifier", &tunewell::Client::bundle_identifier),
      tw::json::field_optional("parentApplicationBundleIdentifier",
                               &tunewell::Client::parent_application_bundle_identifier),
      tw::json::field_optional("processIdentifier", &tunewell::Client::process_identifier),
      tw::json::field_default("playing", &tunewell::Client::playing),
      tw::json::field_optional("title", &tunewell::Client::title),
      tw::json::field_optional("artist", &tunewell::Client::artist),
      tw::json::field_optional("duration", &tunewell::Client::duration),
      tw::json::field_optional("elapsedTimeNow", &tunewell::Client::elapsed_time_now),
      tw::json::field_optional("elapsedTime", &tunewell::Client::elapsed_time),
      tw::json::field_optional("playbackRate", &tunewell::Client::playback_rate),
      tw::json::field_optional("artworkMimeType", &tunewell::Client::artwork_mime_type),
      tw::json::field_optional("artworkData", &tunewell::Client::artwork_data));
};

namespace tunewell {

// Runs the adapter: argv (argv[0] a full path) through the process
// facility, or a script in tests.
using ProcessRunner = std::function<tw::Result<tw::Finished>(const std::vector<std::string>& argv)>;
// The adapter's JSON array of clients; "reading the adapter's output: ...".
tw::Result<std::vector<Client>> parse_clients(std::string_view text);

// The clients with the positions of those that play moved on by `by`
// (times their rate, capped at their duration).
std::vector<Client> advanced(std::vector<Client> clients, std::chrono::nanoseconds by);

// "--seek=" value: max(position, 0) with three decimals, NaN as 0.
std::string seek_argument(double seconds);

class KestrineAdapter final : public AdapterClients {
 public:
  KestrineAdapter(AdapterFiles files, std::shared_ptr<const Clock> clock = nullptr,
                  ProcessRunner runner = run_adapter_process);
  ~KestrineAdapter() override;

  const AdapterFiles& files() const { return files_; }

  // /usr/bin/perl <script> <framework> args...: the trimmed output, or
  // "running /usr/bin/perl: {}" / "exit {}: {}".
  tw::Result<std::string> run_adapter(const std::vector<std::string>& args);

  // adapter_query: "get --bundle-id=ID --now [--no-artwork]".
  tw::Result<std::vector<Client>> query(const std::string& bundle_id, bool with_artwork) override;

  // The all-apps read through the 900 ms cache (positions of playing
  // clients advanced by the time since the read); after a failure an empty
  // list for 30 s and one warning per run.
  std::vector<Client> read_all_clients() override;
  // The same read through a 1.9 s cache: the panel's poll, once a second,
  // runs the adapter every other time.
  std::vector<Client> read_all_clients_to_show() override;
  // The same read on a thread of its own (one at a time), for a read that
  // is sure to follow: a key press before its release.
  void prefetch_all_clients() override;

  // adapter_override_send: sendto through the override, then the cache is
  // invalidated.
  tw::Result<void> override_send(const std::string& bundle_id, const std::string& command,
                                 std::optional<double> seek_seconds) override;

  // adapter_override_command: a command number below 10.
  tw::Result<void> override_command(const std::string& bundle_id, unsigned command);

  // Clears an override a previous run may have left behind.
  tw::Result<void> clear_override();

 private:
  Instant now() const;
  // The cached list is younger than `validity` at `at`. Caller holds
  // cache_mutex_.
  bool cache_answers(Instant at, Instant::duration validity) const;
  // read_all_clients with cache_mutex_ held by the caller; a list that
  // will not be fresh `ahead` from now is read again.
  std::vector<Client> read_all_clients_locked(Instant::duration ahead, Instant::duration validity);
  void note(std::string_view err);

  AdapterFiles files_;
  std::shared_ptr<const Clock> clock_;
  ProcessRunner runner_;

  // NowPlayingCache.
  std::mutex cache_mutex_;
  Instant stamp_;                               // guarded by cache_mutex_; may lie ahead
  std::optional<std::vector<Client>> clients_;  // guarded by cache_mutex_
  std::atomic<bool> warned_{false};             // the read failure was logged; never cleared

  std::mutex prefetch_mutex_;
  tw::Thread prefetch_;  // guarded by prefetch_mutex_; joined before the next and at the end
  std::atomic<bool> prefetching_{false};  // a prefetch has started and waits for the cache lock

  std::mutex notes_mutex_;
  std::set<std::string> notes_;  // guarded by notes_mutex_: the texts already logged
};

}  // namespace tunewell
