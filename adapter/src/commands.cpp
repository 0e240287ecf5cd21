// send, seek, shuffle, repeat, speed and test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "entry.hpp"
#include "kestrine.hpp"
#include "output.hpp"
#include "params.hpp"

// Runs the one-shot playback commands and a self-test of the MediaRemote connection. A setter
// first checks the range of its argument, then that its function was found when the library
// loaded, and then calls it; the _env forms fetch the argument through params and go the same way.
// The self-test starts a client process, reads its output through a pipe until it is ready, asks
// MediaRemote whether the client is listed, and stops it whatever the answer.
extern char** environ;

namespace kestrine {

void adapter_send(int command) {
  if (command < 0 || command > 13) failf("Invalid command: %d", command);
  auto* mr = g_mediaRemote;
  // A missing function and a refused command end in the same message.
  if (!mr->sendCommand || !mr->sendCommand(command, nullptr)) {
    failf("Failed to send command %d", command);
  }
}

void adapter_send_env() {
  adapter_send(param_int("send", 0, "command"));
}

void adapter_seek(long position_us) {
  if (position_us < 0) failf("Negative values are not allowed: %ld", position_us);
  if (!g_mediaRemote->setElapsedTime) fail("MRMediaRemoteSetElapsedTime is not available");
  // Microseconds become the seconds MediaRemote takes: 1500000 is sent as 1.5.
  g_mediaRemote->setElapsedTime(static_cast<double>(position_us) / 1e6);
}

void adapter_seek_env() {
  adapter_seek(param_long("seek", 0, "position"));
}

void adapter_shuffle(int mode) {
  // Modes 1, 2 and 3 pass; 0 is refused rather than read as "off".
  if (mode < 1 || mode > 3) failf("Invalid shuffle mode: %d", mode);
  if (!g_mediaRemote->setShuffleMode) fail("MRMediaRemoteSetShuffleMode is not available");
  g_mediaRemote->setShuffleMode(mode);
}

void adapter_shuffle_env() {
  adapter_shuffle(param_int("shuffle", 0, "mode"));
}

void adapter_repeat(int mode) {
  if (mode < 1 || mode > 3) failf("Invalid repeat mode: %d", mode);
  if (!g_mediaRemote->setRepeatMode) fail("MRMediaRemoteSetRepeatMode is not available");
  g_mediaRemote->setRepeatMode(mode);
}

void adapter_repeat_env() {
  adapter_repeat(param_int("repeat", 0, "mode"));
}

void adapter_speed(int speed) {
  // Zero passes, and the int parameter limits speeds to whole numbers.
  if (speed < 0) failf("Negative values are not allowed: %d", speed);
  if (!g_mediaRemote->setPlaybackSpeed) fail("MRMediaRemoteSetPlaybackSpeed is not available");
  g_mediaRemote->setPlaybackSpeed(speed);
}

void adapter_speed_env() {
  adapter_speed(param_int("speed", 0, "speed"));
}

namespace {

constexpr double kSetupSeconds = 5.0;

// Reads the client's output until it says "setup_done" or the time is up.
bool wait_for_setup(int fd) {
  // One fixed deadline for the whole wait, so a client that keeps printing other text cannot
  // extend it.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(kSetupSeconds * 1000));
  // Output is collected across reads because the word may arrive in two pieces, such as "setup_"
  // and then "done".
  std::string seen;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero bytes means that the output was closed, usually because the client exited, so waiting
    // on is pointless.
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find("setup_done") != std::string::npos) return true;
  }
}

// Whether MediaRemote lists a client with the test client's identifier.
bool sees_test_client() {
  auto* mr = g_mediaRemote;
  if (!mr->getNowPlayingClients || !mr->nowPlayingClientGetBundleIdentifier) return false;
  struct Answer {
    Group group{1};
    bool seen = false;
  };
  // Held by a shared_ptr because the wait below can end before the callback has run.
  auto answer = std::make_shared<Answer>();
  mr->getNowPlayingClients(
      g_serialdispatchQueue->dispatch(),
      [](const MRNowPlayingClient* const* clients, size_t count, void* ctx) {
        auto s = take<Answer>(ctx);
        auto* remote = g_mediaRemote;
        {
          std::lock_guard lock(s->group.mutex);
          for (size_t i = 0; i < count; ++i) {
            const char* id = remote->nowPlayingClientGetBundleIdentifier(clients[i]);
            const char* parent = remote->nowPlayingClientGetParentAppBundleIdentifier
                                     ? remote->nowPlayingClientGetParentAppBundleIdentifier(clients[i])
                                     : nullptr;
            if ((id && std::strcmp(id, kTestClientBundleId) == 0) ||
                (parent && std::strcmp(parent, kTestClientBundleId) == 0)) {
              s->seen = true;
            }
          }
        }
        s->group.leave();
      },
      context_of(answer));
  // No answer in time counts as not seen.
  if (!answer->group.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    return false;
  }
  std::lock_guard lock(answer->group.mutex);
  return answer->seen;
}

}  // namespace

void adapter_test() {
  const char* path = std::getenv("KESTRINE_TEST_CLIENT_PATH");
  if (!path || !*path) fail("Test client path is missing");
  int out[2];
  // O_CLOEXEC keeps both original pipe ends out of the client. The duplicate placed on its
  // standard output does not carry the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0)
    fail(std::string("Cannot start the test client: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end; otherwise read would not report the end of output when the
  // client exits.
  close(out[1]);
  // posix_spawn returns the error number, so `r` is used here and not errno as for pipe2.
  if (r != 0) fail(std::string("Cannot start the test client: ") + strerror(r));
  // waitpid follows the signal so that no zombie is left, and it blocks until the client has gone.
  // The read end is closed last, so output during shutdown does not hit a broken pipe.
  auto stop = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
  };
  if (!wait_for_setup(out[0])) {
    stop();
    failf("The test client did not signal setup_done within %.1fs", kSetupSeconds);
  }
  // Asked while the client still runs. The client is stopped before the result is judged, so a
  // failure does not leave it behind.
  bool seen = sees_test_client();
  stop();
  if (!seen) fail("MediaRemote does not report the test client");
}

}  // namespace kestrine
