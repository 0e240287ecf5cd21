/*
 * Works out the user's base folders from the environment on each call, caching nothing. The config
 * and data folders come from an absolute variable or from a default under home(). The runtime
 * folder is checked for type, owner, mode and access first; any objection leads to a folder in the
 * temporary directory instead, and the objection is handed on as the fallback reason.
 * drop_relative_variables edits the environment itself, so later calls see its result.
 */
#include "support/xdg.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tw::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> under_home(const char* variable, const char* default_path) {
  if (auto set = absolute_variable(variable)) return set;
  if (auto dir = home()) return *dir / default_path;
  return std::nullopt;
}

// Why the folder of $XDG_RUNTIME_DIR cannot hold our files; none when it
// can.
std::optional<std::string> runtime_variable_unusable() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] == '\0') return "XDG_RUNTIME_DIR is not set";
  if (value[0] != '/') return fmt::format("XDG_RUNTIME_DIR {} is not an absolute path", value);
  struct stat info {};
  // stat follows links, so the variable may name a link to a suitable folder; own_runtime_folder
  // is stricter and uses lstat.
  if (::stat(value, &info) != 0) {
    return fmt::format("XDG_RUNTIME_DIR {}: {}", value, os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fmt::format("XDG_RUNTIME_DIR {} is not a folder", value);
  if (info.st_uid != ::getuid()) {
    return fmt::format("XDG_RUNTIME_DIR {} belongs to another user", value);
  }
  // Any group or other bit rules the folder out: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return fmt::format("XDG_RUNTIME_DIR {} is open to other users", value);
  }
  if (::access(value, W_OK | X_OK) != 0) {
    return fmt::format("XDG_RUNTIME_DIR {} cannot be written: {}", value, os_error_text(errno));
  }
  return std::nullopt;
}

Result<fs::path> own_runtime_folder() {
  const fs::path temp = absolute_variable("TMPDIR").value_or("/tmp");
  const fs::path dir = temp / fmt::format("ovn-runtime-{}", ::getuid());
  // EEXIST is the usual result once an earlier run has made the folder. It proves nothing about
  // what is there, so the checks below run in both cases.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("{}: {}", dir.string(), os_error_text(errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail("{}: {}", dir.string(), os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail("{} is not a folder", dir.string());
  if (info.st_uid != ::getuid()) return fail("{} belongs to another user", dir.string());
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is
  // refused as well.
  if ((info.st_mode & 07777) != 0700) {
    return fail("{} has mode {:o}, not 700", dir.string(), info.st_mode & 07777);
  }
  return dir;
}

}  // namespace

std::optional<fs::path> home() {
  if (const char* set = std::getenv("HOME"); set != nullptr && set[0] != '\0') return fs::path(set);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with `found` still null means that the user has no account entry. The strings of
  // the entry live in `buffer`, so the path is copied out before the buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  return under_home("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> data_home() {
  return under_home("XDG_DATA_HOME", ".local/share");
}

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  if (const char* list = std::getenv("XDG_DATA_DIRS"); list != nullptr) {
    std::stringstream rest(list);
    for (std::string dir; std::getline(rest, dir, ':');) {
      if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    }
  }
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

void drop_relative_variables() {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    // An empty value counts as relative too, as its first character is the terminator.
    if (value != nullptr && value[0] != '/') ::unsetenv(name);
  }
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string kept;
    std::stringstream rest(value);
    for (std::string dir; std::getline(rest, dir, ':');) {
      // Kept entries stay in their order: "/a:b::/c" becomes "/a:/c". A list with nothing left is
      // unset, so that readers use their defaults.
      if (dir.empty() || dir[0] != '/') continue;
      if (!kept.empty()) kept += ':';
      kept += dir;
    }
    if (kept.empty()) {
      ::unsetenv(name);
    } else if (kept != value) {
      ::setenv(name, kept.c_str(), 1);
    }
  }
}

Result<RuntimeFolder> runtime_folder() {
  std::optional<std::string> unusable = runtime_variable_unusable();
  // No objection means the variable was seen to be set, so this getenv does not give null.
  if (!unusable) return RuntimeFolder{std::getenv("XDG_RUNTIME_DIR"), {}};
  auto own = own_runtime_folder();
  if (!own) return fail("{}, and {}", *unusable, own.error());
  return RuntimeFolder{std::move(*own), std::move(*unusable)};
}

}  // namespace tw::xdg
