#include "platform/macos_clients/adapter_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/log.hpp"

namespace tunewell {

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::macos_clients";
constexpr auto kCacheValidity = std::chrono::milliseconds(900);
// For a list only shown: a poll a second after a read is served from it.
constexpr auto kShownCacheValidity = std::chrono::milliseconds(1900);
// With the validity above, a failed read is retried 30 s later.
constexpr auto kFailureBackOff = std::chrono::milliseconds(29'100);
// A read started ahead of need serves a need this much later: a key's
// release after its press.
constexpr auto kPrefetchAhead = std::chrono::milliseconds(300);

}  // namespace

tw::Result<std::vector<Client>> parse_clients(std::string_view text) {
  auto clients = tw::json::from_text<std::vector<Client>>(text);
  if (!clients) return tw::fail("reading the adapter's output: {}", clients.error());
  return std::move(clients).value();
}

std::string seek_argument(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN
  return fmt::format("{:.3f}", seconds);
}

KestrineAdapter::KestrineAdapter(AdapterFiles files, std::shared_ptr<const Clock> clock,
                                 ProcessRunner runner)
    : files_(std::move(files)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      runner_(std::move(runner)) {}

KestrineAdapter::~KestrineAdapter() {
  std::lock_guard lock(prefetch_mutex_);
  if (prefetch_.joinable()) prefetch_.join();
}

Instant KestrineAdapter::now() const {
  return clock_->now();
}

tw::Result<std::string> KestrineAdapter::run_adapter(const std::vector<std::string>& args) {
  auto run = runner_(adapter_command(files_, args));
  if (run && run->status.success()) note(run->err);
  return adapter_output(run);
}

void KestrineAdapter::note(std::string_view err) {
  // What a successful run says on standard error (a player left out of a
  // read) is worth one warning per text, not one per poll.
  constexpr std::size_t kMaxNotes = 64;
  while (!err.empty()) {
    const auto end = err.find('\n');
    const std::string line = decode_trimmed(err.substr(0, end));
    err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
    if (line.empty()) continue;
    std::lock_guard lock(notes_mutex_);
    if (notes_.size() >= kMaxNotes || !notes_.insert(line).second) continue;
    TW_WARN(kTarget, "{}", line);
  }
}

tw::Result<std::vector<Client>> KestrineAdapter::query(const std::string& bundle_id,
                                                       bool with_artwork) {
  std::vector<std::string> args{"get", "--bundle-id=" + bundle_id, "--now"};
  if (!with_artwork) args.push_back("--no-artwork");
  auto output = run_adapter(args);
  if (!output) return std::move(output).take_error();
  return parse_clients(*output);
}

std::vector<Client> advanced(std::vector<Client> clients, std::chrono::nanoseconds by) {
  const double seconds = std::chrono::duration<double>(by).count();
  for (Client& c : clients) {
    if (!c.playing || !c.elapsed_time_now || !c.playback_rate || !(*c.playback_rate > 0)) continue;
    *c.elapsed_time_now += seconds * *c.playback_rate;
    if (c.duration) *c.elapsed_time_now = std::min(*c.elapsed_time_now, *c.duration);
  }
  return clients;
}

bool KestrineAdapter::cache_answers(Instant at, Instant::duration validity) const {
  return clients_ && (stamp_ > at || at - stamp_ < validity);
}

void KestrineAdapter::prefetch_all_clients() {
  std::lock_guard lock(prefetch_mutex_);
  if (prefetching_.load()) return;  // started, not yet holding the cache
  {
    // A read that holds the cache is already under way.
    std::unique_lock cache(cache_mutex_, std::try_to_lock);
    if (!cache || cache_answers(now() + kPrefetchAhead, kCacheValidity)) return;
  }
  if (prefetch_.joinable()) prefetch_.join();  // it has ended: `prefetching_` is clear
  prefetching_.store(true);
  auto thread = tw::Thread::start("adapter-prefetch", [this] {
    std::lock_guard cache(cache_mutex_);
    prefetching_.store(false);  // from here on the held cache lock tells
    (void)read_all_clients_locked(kPrefetchAhead, kCacheValidity);
  });
  if (thread) {
    prefetch_ = std::move(*thread);
  } else {
    prefetching_.store(false);
  }
}

std::vector<Client> KestrineAdapter::read_all_clients() {
  std::lock_guard lock(cache_mutex_);
  return read_all_clients_locked(Instant::duration::zero(), kCacheValidity);
}

std::vector<Client> KestrineAdapter::read_all_clients_to_show() {
  std::lock_guard lock(cache_mutex_);
  return read_all_clients_locked(Instant::duration::zero(), kShownCacheValidity);
}

std::vector<Client> KestrineAdapter::read_all_clients_locked(Instant::duration ahead,
                                                             Instant::duration validity) {
  const Instant at = now();
  if (cache_answers(at + ahead, validity)) {
    // Positions move on while the list waits in the cache.
    return stamp_ > at ? *clients_ : advanced(*clients_, at - stamp_);
  }
  auto read = query("*", false);
  if (read) {
    clients_ = *read;
    stamp_ = now();
    return std::move(read).value();
  }
  if (!warned_.exchange(true)) {
    TW_WARN(kTarget, "reading every app's now playing session failed: {}", read.error());
  }
  clients_ = std::vector<Client>{};
  stamp_ = now() + kFailureBackOff;
  return {};
}

tw::Result<void> KestrineAdapter::override_send(const std::string& bundle_id,
                                                const std::string& command,
                                                std::optional<double> seek_seconds) {
  std::vector<std::string> args{"sendto", command, "--bundle-id=" + bundle_id, "--via=override"};
  if (seek_seconds) args.push_back("--seek=" + seek_argument(*seek_seconds));
  {
    std::lock_guard lock(cache_mutex_);
    clients_.reset();
  }
  auto output = run_adapter(args);
  if (!output) return std::move(output).take_error();
  return {};
}

tw::Result<void> KestrineAdapter::override_command(const std::string& bundle_id, unsigned command) {
  return override_send(bundle_id, std::to_string(command % 10), std::nullopt);
}

tw::Result<void> KestrineAdapter::clear_override() {
  auto output = run_adapter({"sendto", "0", "--bundle-id=-", "--via=clear"});
  if (!output) return std::move(output).take_error();
  return {};
}

}  // namespace tunewell
