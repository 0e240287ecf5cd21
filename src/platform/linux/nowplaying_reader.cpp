#include "platform/linux/nowplaying_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/artwork.hpp"
#include "platform/macos_clients/adapter_client.hpp"
#include "support/base64.hpp"
#include "support/product.hpp"

extern char** environ;

namespace tunewell {

namespace {

constexpr uint32_t kIconSize = 64;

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
  if (!is_diff || !payload.is_object()) {
    payload = body->is_object() ? *body : tw::json::Value::object();
    return true;
  }
  if (!body->is_object()) return false;
  for (const auto& member : body->as_object()) {
    if (member.value.is_null()) {
      std::erase_if(payload.as_object(), [&](const auto& m) { return m.key == member.key; });
    } else {
      payload.set(member.key, member.value);
    }
  }
  return true;
}

ReaderState reader_fields(const tw::json::Value& payload) {
  ReaderState s;
  s.elapsed_seconds = number_field(payload, "elapsedTime");
  s.duration_seconds = number_field(payload, "duration");
  s.title = text_field(payload, "title");
  s.artist = text_field(payload, "artist");
  s.album = text_field(payload, "album");
  s.bundle_id = text_field(payload, "bundleIdentifier");
  if (const tw::json::Value* playing = payload.find("playing"); playing && playing->is_bool()) {
    s.playing = playing->as_bool();
  }
  return s;
}

StreamReader::StreamReader(AdapterFiles files, std::shared_ptr<Workspace> workspace)
    : files_(std::move(files)), workspace_(std::move(workspace)) {}

tw::Result<std::shared_ptr<StreamReader>> StreamReader::start(
    AdapterFiles files, std::shared_ptr<Workspace> workspace) {
  if (access(tw::kPerlPath, X_OK) != 0) {
    return tw::fail("starting the now-playing reader: {}", tw::os_error_text(errno));
  }
  std::shared_ptr<StreamReader> reader(new StreamReader(std::move(files), std::move(workspace)));
  auto thread = tw::Thread::start("nowplaying-read", [r = reader.get()] { r->run(); });
  if (!thread) return tw::fail("starting the now-playing reader: {}", thread.error());
  reader->thread_ = std::move(*thread);
  return reader;
}

StreamReader::~StreamReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (child_pid_ > 0) kill(child_pid_, SIGTERM);
  }
  thread_.join();
}

std::optional<ReaderState> StreamReader::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void StreamReader::run() {
  for (;;) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string script = files_.script.string(), framework = files_.framework.string();
    char* argv[] = {const_cast<char*>(tw::kPerlPath), script.data(), framework.data(),
                    const_cast<char*>("stream"), nullptr};
    pid_t pid = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
        pid = -1;
      }
      child_pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string buffer;
    char chunk[16384];
    ssize_t n;
    while (pid > 0 && (n = read(out[0], chunk, sizeof chunk)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      size_t at;
      while ((at = buffer.find('\n')) != std::string::npos) {
        take_line(std::string_view(buffer).substr(0, at));
        buffer.erase(0, at + 1);
      }
    }
    close(out[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    {
      std::lock_guard lock(mutex_);
      child_pid_ = -1;
      if (stopping_) return;
    }
    // The stream ended on its own: start it again after a pause.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
  }
}

void StreamReader::take_line(std::string_view line) {
  if (!apply_stream_line(payload_, line)) return;
  std::optional<ReaderState> next;
  if (payload_.is_object() && !payload_.as_object().empty()) {
    next = reader_fields(payload_);
    // Artwork is decoded once per image.
    const tw::json::Value* data = payload_.find("artworkData");
    const std::string encoded = data && data->is_string() ? data->as_string() : "";
    if (encoded != artwork_data_) {
      artwork_data_ = encoded;
      artwork_.reset();
      if (auto bytes = tw::base64_decode(encoded); bytes && !bytes->empty()) {
        artwork_ = decode_image(*bytes);
      }
    }
    next->artwork = artwork_;
    // The app's name and icon are looked up once per process.
    const tw::json::Value* pid = payload_.find("processIdentifier");
    std::optional<int64_t> app_pid;
    if (pid && pid->is_integer()) app_pid = pid->as_int();
    if (app_pid != app_pid_) {
      app_pid_ = app_pid;
      app_.reset();
      app_icon_.reset();
      if (workspace_ && app_pid) {
        app_ = workspace_->running_application(static_cast<int32_t>(*app_pid));
        if (app_) app_icon_ = workspace_->app_icon(*app_, kIconSize);
      }
    }
    if (app_) next->app_name = app_->localized_name;
    next->app_icon = app_icon_;
  }
  std::lock_guard lock(mutex_);
  state_ = std::move(next);
}

bool StreamReader::send(unsigned command) {
  ProcessOutcome outcome =
      run_process({tw::kPerlPath, files_.script.string(), files_.framework.string(), "send",
                   std::to_string(command % 10)});
  return !outcome.start_error && outcome.exit_code == 0;
}

void StreamReader::seek(uint64_t position_us) {
  (void)run_process({tw::kPerlPath, files_.script.string(), files_.framework.string(), "seek",
                     std::to_string(position_us)});
}

}  // namespace tunewell
