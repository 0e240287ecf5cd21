#include "platform/macos_clients/adapter_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "support/log.hpp"
#include "support/product.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace tunewell {

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::macos_clients";
constexpr auto kCacheValidity = std::chrono::milliseconds(900);
// With the validity above, a failed read is retried 30 s later.
constexpr auto kFailureBackOff = std::chrono::milliseconds(29'100);

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& argv) {
  ProcessOutcome outcome;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    outcome.start_error = tw::os_error_text(errno);
    return outcome;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    outcome.start_error = tw::os_error_text(errno);
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    outcome.start_error = tw::os_error_text(spawned);
    close(out[0]);
    close(err[0]);
    return outcome;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

std::string decode_trimmed(std::string_view bytes) {
  const std::string text = tw::utf8_lossy(bytes);
  size_t start = 0, end = text.size();
  while (start < end && is_space(text[start])) ++start;
  while (end > start && is_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

tw::Result<std::string> adapter_output(const ProcessOutcome& outcome) {
  if (outcome.start_error) return tw::fail("running {}: {}", tw::kPerlPath, *outcome.start_error);
  if (outcome.exit_code == 0) return decode_trimmed(outcome.out);
  std::string code =
      outcome.exit_code ? "Some(" + std::to_string(*outcome.exit_code) + ")" : "None";
  return tw::fail("exit {}: {}", code, decode_trimmed(outcome.err));
}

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

Instant KestrineAdapter::now() const {
  return clock_->now();
}

tw::Result<std::string> KestrineAdapter::run_adapter(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tw::kPerlPath, files_.script.string(), files_.framework.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return adapter_output(runner_(argv));
}

tw::Result<std::vector<Client>> KestrineAdapter::query(const std::string& bundle_id,
                                                       bool with_artwork) {
  std::vector<std::string> args{"get", "--bundle-id=" + bundle_id, "--now"};
  if (!with_artwork) args.push_back("--no-artwork");
  auto output = run_adapter(args);
  if (!output) return std::move(output).take_error();
  return parse_clients(*output);
}

std::vector<Client> KestrineAdapter::read_all_clients() {
  std::lock_guard lock(cache_mutex_);
  if (clients_ && (stamp_ > now() || now() - stamp_ < kCacheValidity)) return *clients_;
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
