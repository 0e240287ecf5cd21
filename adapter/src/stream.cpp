/*
 * Prints the current session as JSON lines, once at the start and then after reported changes. A
 * notification sets the delay and restarts the debouncer, whose thread posts emit to the stream's
 * work queue; emit reads the session, compares it with the previous payload and prints the
 * message. Meanwhile adapter_stream blocks in its run loop until a signal, a cancel, a lost
 * connection or test mode stops it.
 */
#include "stream.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "entry.hpp"
#include "output.hpp"
#include "params.hpp"

namespace kestrine {

Debounce::Debounce(std::chrono::milliseconds delay, SerialQueue* queue)
    : delay_(delay), queue_(queue) {
  std::thread([this] { run(); }).detach();  // lives as long as the process
}

void Debounce::call(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    pending_block_ = std::move(block);
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  wake_.notify_all();
}

// Drops just the block still waiting; one already handed to the queue will run.
void Debounce::cancel() {
  std::lock_guard lock(mutex_);
  pending_block_ = nullptr;
}

// Counts from the next call(); a deadline already set stays where it is.
void Debounce::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void Debounce::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return static_cast<bool>(pending_block_); });
    if (std::chrono::steady_clock::now() < due_) {
      wake_.wait_until(lock, due_);
      continue;  // a later call may have moved the deadline
    }
    auto block = std::move(pending_block_);
    // A moved-from std::function has an unspecified state, so this explicit null is what makes the
    // wait above sleep again.
    pending_block_ = nullptr;
    queue_->async(std::move(block));
  }
}

namespace {

constexpr const char* kTidal = "com.tidal.desktop";

struct RunLoop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex);
    // The flag keeps a stop() that comes before run() from being lost.
    wake.wait(lock, [this] { return stopped; });
  }
};

RunLoop* g_stream_run_loop = nullptr;

bool test_mode() {
  const char* mode = std::getenv("ADAPTER_TEST_MODE");
  return mode && *mode && std::string(mode) != "0";
}

long option_ms(const char* name, long fallback) {
  auto text = option(name);
  if (!text) return fallback;
  auto ms = parse_ms_option(*text);
  if (!ms) failf("Invalid value for option '%s': '%s'", name, text->c_str());
  return *ms;
}

}  // namespace

namespace {

// One stream per process. Its parts are never destroyed, as their threads
// may still run while the process exits.
struct Stream {
  StreamOptions options;
  SerialQueue work{"kestrine.stream"};
  Debounce debounce;
  // Work queue only.
  std::optional<Json> previous;
  std::string last_line;
  // Written on the work queue, read by the notification callback.
  std::mutex bundle_mutex;
  std::optional<std::string> last_bundle;

  explicit Stream(const StreamOptions& o)
      : options(o), debounce(std::chrono::milliseconds(o.debounce_ms), &work) {}

  // Runs on the stream's own queue: the read waits for completions delivered on
  // g_serialdispatchQueue and would hold them up there.
  void emit() {
    auto session = read_current_session(std::chrono::seconds(2), !options.payload.no_artwork);
    if (!session) {
      print_err("Reading now playing information timed out after 2000 milliseconds");
      return;
    }
    Dict payload = build_payload(*session, options.payload, wall_now());
    Json next = passes_mandatory(payload, options.payload.allow_missing_title)
                    ? payload_json(payload, options.payload)
                    : Json::object();
    {
      std::lock_guard lock(bundle_mutex);
      last_bundle = session->bundle_id;
    }
    auto message = stream_message(previous, next, !options.no_diff);
    previous = std::move(next);
    if (message) {
      auto line = serialize(*message, options.payload.human_readable);
      // Without diffing, stream_message returns a full payload each time, so a repeat of the last
      // line is dropped here.
      if (line && *line != last_line) {  // printOutUnique
        print_out(*line);
        last_line = *line;
      }
    }
    if (test_mode()) g_stream_run_loop->stop();
  }

  void changed() {
    long delay = options.debounce_ms;
    {
      std::lock_guard lock(bundle_mutex);
      // last_bundle comes from the latest successful read, so the first change after a switch to
      // this app still uses the general delay.
      if (options.tidal_debounce_ms && last_bundle == kTidal) delay = *options.tidal_debounce_ms;
    }
    debounce.set_delay(std::chrono::milliseconds(delay));
    debounce.call([this] { emit(); });
  }
};

}  // namespace

void adapter_stream(const StreamOptions& options) {
  auto* mr = g_mediaRemote;
  if (!mr->registerForNowPlayingNotifications || !mr->unregisterForNowPlayingNotifications) {
    fail("Now playing notifications are not supported on this system");
  }
  auto* run_loop = new RunLoop;
  // Set before registering, since the callback captures nothing and reaches the run loop through
  // this global.
  g_stream_run_loop = run_loop;
  auto* stream = new Stream(options);
  static std::atomic<bool> lost{false};
  mr->registerForNowPlayingNotifications(
      g_serialdispatchQueue->dispatch(),
      [](int kind, void* ctx) {
        if (kind == MRNotificationConnectionLost) {
          // Nothing will be reported any more: the stream ends with it.
          lost = true;
          g_stream_run_loop->stop();
          return;
        }
        static_cast<Stream*>(ctx)->changed();
      },
      stream);
  on_signals({SIGINT, SIGTERM}, [](int) { g_stream_run_loop->stop(); });
  // Prints the state at the start without waiting for a first change.
  stream->work.async([stream] { stream->emit(); });
  run_loop->run();
  stream->debounce.cancel();
  mr->unregisterForNowPlayingNotifications();
  if (lost) {
    // The cancel above does not stop an emit already running on the work queue, so stdout is taken
    // before the process ends.
    end_output();
    fail("The now playing service went away");
  }
}

void adapter_stream_env() {
  StreamOptions options;
  options.payload = PayloadOptions::from_env();
  options.no_diff = flag("no-diff");
  options.debounce_ms = option_ms("debounce", 0);
  if (option("experimental-peculiar-debounce:com.tidal.desktop")) {
    // The fallback is not used here, as the option is known to be set.
    options.tidal_debounce_ms = option_ms("experimental-peculiar-debounce:com.tidal.desktop", 0);
  }
  adapter_stream(options);
}

void adapter_stream_cancel() {
  // Before a stream has started there is nothing to stop.
  if (g_stream_run_loop) g_stream_run_loop->stop();
}

}  // namespace kestrine
