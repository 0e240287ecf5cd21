#include "shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/file.hpp"
#include "support/xdg.hpp"

namespace tw::shell {
namespace {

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
  return xdg::config_home().value_or("/.config") / "autostart";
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
  // TryExec: a session skips the entry once the program is gone (the
  // package removed) instead of failing to start it at every login.
  return "[Desktop Entry]\nType=Application\nName=" + desktop_string(app_name_) +
         "\nTryExec=" + desktop_string(program_.string()) + "\nExec=" + exec +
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
  if (Result<void> written = write_file_atomic(entry_, entry_text(), 0644); !written) {
    return fail("cannot write {}: {}", entry_.string(), written.error());
  }
  return {};
}

Result<void> Autostart::disable() const {
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return {};
  return fail("cannot remove {}: {}", entry_.string(), os_error_text(errno));
}

}  // namespace tw::shell
