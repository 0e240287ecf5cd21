#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tw::shell {
namespace {

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Desktop entry strings escape backslash and control characters.
std::string desktop_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path user_autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

std::string desktop_exec_arg(std::string_view arg) {
  // The Exec key's reserved characters force quoting; inside quotes `"`,
  // `` ` ``, `$` and `\` take a backslash, and `%` is always doubled.
  bool quote = arg.empty();
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The entry is a string value too: escape its backslashes once more.
  return desktop_string(out);
}

Autostart::Autostart(std::filesystem::path folder, std::string identifier, std::string app_name,
                     std::filesystem::path program, std::vector<std::string> args)
    : folder_(std::move(folder)),
      entry_(folder_ / (identifier + ".desktop")),
      app_name_(std::move(app_name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::string Autostart::entry_text() const {
  std::string exec = desktop_exec_arg(program_.string());
  for (const std::string& arg : args_) exec += " " + desktop_exec_arg(arg);
  return "[Desktop Entry]\nType=Application\nName=" + desktop_string(app_name_) + "\nExec=" + exec +
         "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> Autostart::is_enabled() const {
  struct stat info;
  if (::stat(entry_.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("cannot read {}: {}", entry_.string(), os_error_text(errno));
}

Result<void> Autostart::enable() const {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) {
    return fail("cannot create {}: {}", folder_.string(), os_error_text(error.value()));
  }
  std::string temp = entry_.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write {}: {}", entry_.string(), os_error_text(errno));
  Result<void> written = write_all(fd, entry_text());
  if (written && ::fsync(fd) != 0) written = Error{os_error_text(errno)};
  ::close(fd);
  if (written && ::rename(temp.c_str(), entry_.c_str()) != 0) written = Error{os_error_text(errno)};
  if (!written) {
    ::unlink(temp.c_str());
    return fail("cannot write {}: {}", entry_.string(), written.error());
  }
  return {};
}

Result<void> Autostart::disable() const {
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return {};
  return fail("cannot remove {}: {}", entry_.string(), os_error_text(errno));
}

}  // namespace tw::shell
