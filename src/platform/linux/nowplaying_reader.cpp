/*
 * Keeps the latest now-playing state by reading JSON lines from a child process on a separate
 * thread. run() starts the child and restarts it after a pause; read_stream() hands each line to
 * take_line(), which merges it into payload_ and publishes a complete ReaderState under mutex_.
 * The destructor sets stopping_, signals the child and joins the thread, so both a running stream
 * and a pause come to an end. send() and seek() each run a short child of their own and leave the
 * stream alone.
 */
#include "platform/linux/nowplaying_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/log.hpp"
#include "support/product.hpp"

namespace tunewell {

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::linux";
constexpr uint32_t kIconSize = 64;
// One stream line holds at most one artwork of 16 MiB as Base64 text.
constexpr std::size_t kMaxLineBytes = 32u << 20;

// A key that is missing or holds another type gives nullopt, so one malformed field drops out
// alone and the rest of the payload stays usable.
std::optional<std::string> text_field(const tw::json::Value& payload, std::string_view key) {
  const tw::json::Value* v = payload.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> number_field(const tw::json::Value& payload, std::string_view key) {
  const tw::json::Value* v = payload.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_double();
}

}  // namespace

bool apply_stream_line(tw::json::Value& payload, std::string_view line) {
  auto message = tw::json::parse(line);
  if (!message || !message->is_object()) return false;
  const tw::json::Value* type = message->find("type");
  const tw::json::Value* body = message->find("payload");
  if (!type || !type->is_string() || type->as_string() != "data" || !body) return false;
  const tw::json::Value* diff = message->find("diff");
  const bool is_diff = diff && diff->is_bool() && diff->as_bool();
  // A diff that arrives while there is no object to change is taken as a whole payload.
  if (!is_diff || !payload.is_object()) {
    // A body that is not an object, such as null, becomes an empty object, which take_line()
    // publishes as no state.
    payload = body->is_object() ? *body : tw::json::Value::object();
    return true;
  }
  if (!body->is_object()) return false;
  for (const auto& member : body->as_object()) {
    if (member.value.is_null()) {
      // Removing the key instead of storing null lets the payload become empty when its last field
      // goes. With {"title":"A","album":"B"}, the diff {"title":null} leaves {"album":"B"}.
      std::erase_if(payload.as_object(), [&](const auto& m) { return m.key == member.key; });
    } else {
      payload.set(member.key, member.value);
    }
  }
  return true;
}

ReaderState reader_fields(const tw::json::Value& payload) {
  ReaderState s;
  // Scales to seconds: 2500000 gives 2.5. A missing key stays nullopt, so the caller can fall back
  // to the seconds key.
  auto micros = [&](std::string_view key) -> std::optional<double> {
    if (auto us = number_field(payload, key)) return *us / 1e6;
    return std::nullopt;
  };
  s.elapsed_seconds = micros("elapsedTimeMicros");
  if (!s.elapsed_seconds) s.elapsed_seconds = number_field(payload, "elapsedTime");
  s.duration_seconds = micros("durationMicros");
  if (!s.duration_seconds) s.duration_seconds = number_field(payload, "duration");
  // Converting NaN or infinity to an integer is undefined, so such a timestamp leaves the field
  // unset.
  if (auto at = number_field(payload, "timestampEpochMicros"); at && std::isfinite(*at)) {
    s.elapsed_at_us = static_cast<int64_t>(*at);
  }
  s.playback_rate = number_field(payload, "playbackRate");
  s.title = text_field(payload, "title");
  s.artist = text_field(payload, "artist");
  s.album = text_field(payload, "album");
  s.bundle_id = text_field(payload, "bundleIdentifier");
  if (const tw::json::Value* playing = payload.find("playing"); playing && playing->is_bool()) {
    s.playing = playing->as_bool();
  }
  return s;
}

std::vector<std::string> stream_command(const AdapterFiles& files) {
  // Microseconds keep the moment the position was true at full precision;
  // a current app without a title is still the current app.
  return adapter_command(files, {"stream", "--micros", "--allow-missing-title"});
}

StreamReader::StreamReader(AdapterFiles files, std::shared_ptr<Workspace> workspace)
    : files_(std::move(files)), workspace_(std::move(workspace)) {}

tw::Result<std::shared_ptr<StreamReader>> StreamReader::start(
    AdapterFiles files, std::shared_ptr<Workspace> workspace) {
  // Tested up front so that the caller gets the error; a start that fails later, on the thread, is
  // only logged and retried.
  if (access(tw::kPerlPath, X_OK) != 0) {
    return tw::fail("starting the now-playing reader: {}", tw::os_error_text(errno));
  }
  std::shared_ptr<StreamReader> reader(new StreamReader(std::move(files), std::move(workspace)));
  // The thread gets a raw pointer. A shared_ptr held by it would keep the reader alive, and the
  // destructor that ends the thread would never run.
  auto thread = tw::Thread::start("nowplaying-read", [r = reader.get()] { r->run(); });
  if (!thread) return tw::fail("starting the now-playing reader: {}", thread.error());
  reader->thread_ = std::move(*thread);
  return reader;
}

StreamReader::~StreamReader() {
  {
    // One critical section for the flag and the signal pairs with the one in read_stream(): either
    // the child is already registered and gets SIGTERM, or read_stream() sees stopping_ and
    // returns without reading.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (child_) child_->signal(SIGTERM);
  }
  wake_.notify_all();
  thread_.join();
}

std::optional<ReaderState> StreamReader::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool StreamReader::pause_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and ends the wait at once when the stop came before it
  // began.
  wake_.wait_until(lock, until, [&] { return stopping_; });
  return !stopping_;
}

void StreamReader::run() {
  using SteadyClock = std::chrono::steady_clock;
  constexpr auto kFirstPause = std::chrono::seconds(1);
  constexpr auto kLongestPause = std::chrono::seconds(30);
  constexpr auto kSteadyRun = std::chrono::seconds(30);
  auto pause = kFirstPause;
  bool warned = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // This thread starts the child and outlives it, so the child's
    // parent-death signal fires exactly when the app ends.
    tw::ProcessOptions options;
    options.grace = std::chrono::seconds(1);
    options.max_output_bytes = kMaxLineBytes;
    const SteadyClock::time_point started = SteadyClock::now();
    if (auto child = tw::Child::start(stream_command(files_), options)) {
      read_stream(**child);
    } else if (!std::exchange(warned, true)) {
      TW_WARN(kTarget, "starting the now-playing stream failed: {}", child.error());
    }
    forget_state();
    // The stream ended on its own: start it again after a pause that grows
    // while it keeps ending soon after its start.
    pause = SteadyClock::now() - started >= kSteadyRun ? kFirstPause : std::min(pause * 2, kLongestPause);
    if (!pause_until(SteadyClock::now() + pause)) return;
  }
}

void StreamReader::read_stream(tw::Child& child) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    child_ = &child;
  }
  std::string line;
  while (child.read_line(line) == tw::Child::Read::Line) take_line(line);
  {
    // Cleared under the lock before the child is stopped and destroyed, so the destructor cannot
    // signal an object that is gone.
    std::lock_guard lock(mutex_);
    child_ = nullptr;
  }
  child.stop();
}

// Dropping payload_ keeps a diff at the start of the next stream from merging into old values. The
// artwork and app caches may stay, since each is checked against its own key.
void StreamReader::forget_state() {
  payload_ = tw::json::Value();
  {
    std::lock_guard lock(mutex_);
    state_.reset();
  }
}

void StreamReader::take_line(std::string_view line) {
  if (!apply_stream_line(payload_, line)) return;
  std::optional<ReaderState> next;
  if (payload_.is_object() && !payload_.as_object().empty()) {
    next = reader_fields(payload_);
    // Artwork is decoded once per image, and then shared.
    const tw::json::Value* data = payload_.find("artworkData");
    const std::string encoded = data && data->is_string() ? data->as_string() : "";
    // The encoded text is the cache key and is stored before decoding, so data that fails to
    // decode is not tried again until it changes. Artwork that disappears changes the key as well
    // and clears the image.
    if (encoded != artwork_data_) {
      artwork_data_ = encoded;
      artwork_.reset();
      if (auto bytes = tw::base64_decode(encoded); bytes && !bytes->empty()) {
        if (auto image = tw::decode_image(*bytes)) {
          artwork_ = std::make_shared<const Image>(std::move(*image));
        }
      }
    }
    next->artwork = artwork_;
    // The app's name and icon are looked up once per process.
    const tw::json::Value* pid = payload_.find("processIdentifier");
    std::optional<int64_t> app_pid;
    if (pid && pid->is_integer()) app_pid = pid->as_int();
    // The id is stored before the lookup, so a process without a known application is not looked
    // up again on each line. A missing id clears the old name and icon.
    if (app_pid != app_pid_) {
      app_pid_ = app_pid;
      app_.reset();
      app_icon_.reset();
      if (workspace_ && app_pid) {
        app_ = workspace_->running_application(static_cast<int32_t>(*app_pid));
        if (app_) {
          if (auto icon = workspace_->app_icon(*app_, kIconSize)) {
            app_icon_ = std::make_shared<const Image>(std::move(*icon));
          }
        }
      }
    }
    if (app_) next->app_name = app_->localized_name;
    next->app_icon = app_icon_;
  }
  std::lock_guard lock(mutex_);
  state_ = std::move(next);
}

namespace {

// The reader's send and seek: a short child with the adapter's bounds.
// Fails with the adapter client's texts: "running /usr/bin/perl: ...",
// "exit Some(1): ...".
tw::Result<void> run_reader_command(const AdapterFiles& files, const std::string& function,
                                    const std::string& argument) {
  auto output = adapter_output(run_adapter_process(adapter_command(files, {function, argument})));
  if (!output) return std::move(output).take_error();
  return {};
}

}  // namespace

tw::Result<void> StreamReader::send(unsigned command) {
  return run_reader_command(files_, "send", std::to_string(command % 10));
}

tw::Result<void> StreamReader::seek(uint64_t position_us) {
  return run_reader_command(files_, "seek", std::to_string(position_us));
}

}  // namespace tunewell
