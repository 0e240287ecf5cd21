#include "focus.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "framing/native_messaging.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

extern char** environ;

namespace tabrelay {
namespace {

template <class T>
std::string describe_field(const std::optional<T>& value) {
  if (!value) return "absent";
  if constexpr (std::is_same_v<T, std::string>) {
    return tw::json::write_string(*value);
  } else {
    return std::to_string(*value);
  }
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string describe(const FocusWindowPayload& payload) {
  return fmt::format("FocusWindowPayload {{ hwnd: {}, browser: {}, title: {} }}",
                     describe_field(payload.hwnd), describe_field(payload.browser),
                     describe_field(payload.title));
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

FocusScript focus_script(const FocusWindowPayload& payload) {
  const std::string browser = payload.browser.value_or("chrome");
  const std::string name = tw::ascii_lower(browser);
  static constexpr std::array<std::pair<std::string_view, const char*>, 5> apps{{
      {"chrome", "Google Chrome"},
      {"firefox", "Firefox"},
      {"edge", "Microsoft Edge"},
      {"brave", "Brave Browser"},
      {"safari", "Safari"},
  }};
  std::string application = browser;
  for (const auto& [word, app] : apps) {
    if (name.find(word) != std::string::npos) {
      application = app;
      break;
    }
  }
  const std::string app = applescript_escape(application);
  if (payload.title && (application == "Google Chrome" || application == "Brave Browser")) {
    const std::string pad16(16, ' '), pad20(20, ' '), pad24(24, ' '), pad28(28, ' ');
    std::string script = "\n";
    script += pad16 + "tell application \"" + app + "\"\n";
    script += pad20 + "activate\n";
    script += pad20 + "repeat with w in windows\n";
    script +=
        pad24 + "if title of w contains \"" + applescript_escape(*payload.title) + "\" then\n";
    script += pad28 + "set index of w to 1\n";
    script += pad28 + "exit repeat\n";
    script += pad24 + "end if\n";
    script += pad20 + "end repeat\n";
    script += pad16 + "end tell\n";
    script += pad16;
    return {application, std::move(script)};
  }
  return {application, "tell application \"" + app + "\" to activate"};
}

tw::Result<void> focus_window(const FocusWindowPayload& payload) {
  const FocusScript focus = focus_script(payload);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tw::Error{tw::os_error_text(errno)};
  Fd err_read{err_pipe[0]};
  Fd err_write{err_pipe[1]};

  // The child must not touch the native-messaging pipes or the relay's
  // sockets: its standard input and output go to /dev/null, its standard
  // error is captured, nothing else is inherited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::string arg0 = "osascript", arg1 = "-e", arg2 = focus.script;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "osascript", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_write.fd);
  err_write.fd = -1;
  if (spawned != 0) return tw::Error{tw::os_error_text(spawned)};

  std::string errors;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_read.fd, buf, sizeof buf);
    if (n > 0) {
      errors.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tw::Error{tw::os_error_text(errno)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return tw::fail("osascript failed: {}", utf8_lossy(errors));
}

}  // namespace tabrelay
