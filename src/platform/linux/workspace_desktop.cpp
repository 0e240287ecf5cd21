/*
 * Turns .desktop files into a list of entries and finds the one that belongs to a process or a
 * window. scan_desktop_entries() walks the data folders and reads each file with GLib's key file
 * parser, reducing its command line to a bare program name. read_process() reduces /proc data to
 * the same form, so match_process() can compare the two as plain strings. Both match functions
 * return pointers into the caller's vector, which must stay alive and unchanged while they are
 * used.
 */
#include "platform/linux/workspace_desktop.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/file.hpp"
#include "support/text.hpp"
#include "support/xdg.hpp"

namespace tunewell::linux_workspace {

namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of a /proc file, "" when it cannot be read. The first two
// arguments of a command line fit in far less.
std::string read_proc_file(const fs::path& path) {
  constexpr std::size_t kEnough = 64 * 1024;
  auto text = tw::read_file_head(path, kEnough);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> key_string(GKeyFile* file, const char* key, bool localized) {
  gchar* value = localized
                     ? g_key_file_get_locale_string(file, "Desktop Entry", key, nullptr, nullptr)
                     : g_key_file_get_string(file, "Desktop Entry", key, nullptr);
  if (!value) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

// GLib returns FALSE for a missing or malformed key, so both count as not set.
bool key_true(GKeyFile* file, const char* key) {
  return g_key_file_get_boolean(file, "Desktop Entry", key, nullptr);
}

// nullopt: not an application (or unreadable); an entry with an empty id: a
// Hidden entry that masks the same id in later folders.
std::optional<DesktopEntry> read_entry(const fs::path& path, std::string id) {
  GKeyFile* file = g_key_file_new();
  const bool loaded = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                      g_key_file_has_group(file, "Desktop Entry");
  std::optional<DesktopEntry> entry;
  if (loaded && key_true(file, "Hidden")) {
    entry = DesktopEntry{};
  } else if (loaded && key_string(file, "Type", false) == "Application") {
    DesktopEntry e;
    e.id = std::move(id);
    // The id has been moved into the entry by now, so the fallback name must come from e.id.
    e.name = key_string(file, "Name", true).value_or(e.id);
    e.executable = exec_program(key_string(file, "Exec", false).value_or(""));
    // TryExec stands in when Exec is missing or cannot be parsed.
    if (e.executable.empty())
      e.executable = base_name(key_string(file, "TryExec", false).value_or(""));
    e.icon = key_string(file, "Icon", false);
    if (e.icon && e.icon->empty()) e.icon.reset();
    e.wm_class = key_string(file, "StartupWMClass", false).value_or("");
    e.no_display = key_true(file, "NoDisplay");
    entry = std::move(e);
  }
  g_key_file_free(file);
  return entry;
}

// A listed name may be followed by digits and dots only: python3.11 matches, while shotwell begins
// with sh but fails at its "o".
bool is_interpreter(const std::string& name) {
  static const char* const kInterpreters[] = {"python", "perl", "ruby", "node", "sh",
                                              "bash",   "java", "gjs",  "lua"};
  for (const char* i : kInterpreters) {
    const std::string prefix(i);
    if (name.rfind(prefix, 0) == 0 &&
        name.find_first_not_of("0123456789.", prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string exec_program(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  // Fails on empty or badly quoted text; argv is then not set and there is nothing to free.
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
  std::string program;
  int i = 0;
  if (i < argc && base_name(argv[i]) == "env") {
    ++i;
    while (i < argc && (argv[i][0] == '-' || std::string(argv[i]).find('=') != std::string::npos)) {
      const std::string option = argv[i++];
      // These options take a separate value that looks like a program name. In "env -u LANG A=1
      // /usr/bin/mpv", LANG is skipped here and A=1 by the loop, which leaves mpv.
      if ((option == "-u" || option == "--unset" || option == "-C" || option == "--chdir") &&
          i < argc) {
        ++i;  // the option's value
      }
    }
  }
  if (i < argc) program = base_name(argv[i]);
  g_strfreev(argv);
  return program;
}

std::vector<fs::path> default_data_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = tw::xdg::data_home()) dirs.push_back(std::move(*home));
  for (fs::path& dir : tw::xdg::data_dirs()) dirs.push_back(std::move(dir));
  return dirs;
}

std::vector<DesktopEntry> scan_desktop_entries(const std::vector<fs::path>& data_dirs) {
  std::map<std::string, std::optional<DesktopEntry>> found;  // none: hidden
  for (const fs::path& dir : data_dirs) {
    const fs::path apps = dir / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(apps, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), apps, ec).string();
      if (ec) continue;
      // The id is the path below applications without its suffix and with dashes for slashes:
      // kde/foo.desktop gives kde-foo.
      id.resize(id.size() - std::string(".desktop").size());
      std::replace(id.begin(), id.end(), '/', '-');
      if (found.contains(id)) continue;
      auto entry = read_entry(it->path(), id);
      // An unreadable file or one that is not an application leaves no mark, so a later folder can
      // still supply the id. A hidden one is stored as none and blocks it.
      if (!entry) continue;
      found.emplace(id, entry->id.empty() ? std::nullopt : std::move(entry));
    }
  }
  std::vector<DesktopEntry> out;
  for (auto& [id, entry] : found) {
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<ProcessInfo> read_process(const fs::path& proc_root, int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const fs::path dir = proc_root / std::to_string(pid);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  ProcessInfo info;
  // The link often cannot be read for another user's process. exe then stays empty, and argv0 and
  // comm still serve for matching.
  if (fs::path exe = fs::read_symlink(dir / "exe", ec); !ec) {
    info.exe = exe.filename().string();
    // A replaced binary reads "name (deleted)".
    if (auto at = info.exe.rfind(" (deleted)"); at != std::string::npos) info.exe.resize(at);
  }
  const std::string cmdline = read_proc_file(dir / "cmdline");
  // Arguments are separated by NUL bytes: "/usr/bin/python3", NUL, "/opt/app/main.py", NUL gives
  // python3 and main.py. An empty command line, as kernel threads have, gives two empty names.
  const auto first_end = cmdline.find('\0');
  info.argv0 = base_name(cmdline.substr(0, first_end));
  if (first_end != std::string::npos && first_end + 1 < cmdline.size()) {
    info.argv1 =
        base_name(cmdline.substr(first_end + 1, cmdline.find('\0', first_end + 1) - first_end - 1));
  }
  info.comm = read_proc_file(dir / "comm");
  while (!info.comm.empty() && info.comm.back() == '\n') info.comm.pop_back();
  return info;
}

// Goes from firm to weak evidence: the executable's name, then the shortened comm, then the id
// without regard to case. A later step runs only if the earlier ones found nothing, and even a
// NoDisplay match ends the search. Returns null when no step matches.
const DesktopEntry* match_process(const std::vector<DesktopEntry>& entries,
                                  const ProcessInfo& process) {
  std::vector<std::string> names;
  for (const std::string* n : {&process.exe, &process.argv0}) {
    if (n->empty()) continue;
    // An interpreter's name says nothing about the application, so the script in argv1 takes its
    // place. If argv1 is an option, such as -m, no name is added.
    if (is_interpreter(*n)) {
      if (!process.argv1.empty() && process.argv1[0] != '-') names.push_back(process.argv1);
    } else {
      names.push_back(*n);
    }
  }
  auto find = [&](auto&& matches) -> const DesktopEntry* {
    // The first NoDisplay match is held back while the rest of the list is searched for a visible
    // one.
    const DesktopEntry* hidden = nullptr;
    for (const DesktopEntry& e : entries) {
      if (!matches(e)) continue;
      if (!e.no_display) return &e;
      if (!hidden) hidden = &e;
    }
    return hidden;
  };
  for (const std::string& name : names) {
    if (auto* e = find([&](const DesktopEntry& d) { return d.executable == name; })) return e;
  }
  // comm holds at most 15 bytes of the program's name.
  if (!process.comm.empty() && !is_interpreter(process.comm)) {
    // The entry's name is cut to the same length before comparing: gnome-text-editor becomes
    // gnome-text-edit.
    if (auto* e = find([&](const DesktopEntry& d) {
          return !d.executable.empty() && d.executable.substr(0, 15) == process.comm;
        })) {
      return e;
    }
  }
  for (const std::string& name : names) {
    if (auto* e = find([&](const DesktopEntry& d) {
          return tw::ascii_lower(d.id) == tw::ascii_lower(name);
        })) {
      return e;
    }
  }
  return nullptr;
}

const DesktopEntry* match_window_class(const std::vector<DesktopEntry>& entries,
                                       const std::string& instance, const std::string& klass) {
  // Every StartupWMClass is tried before any id, since it is an explicit statement by the entry.
  // The class goes first here, the instance first in the id search below.
  for (const std::string* wanted : {&klass, &instance}) {
    if (wanted->empty()) continue;
    for (const DesktopEntry& e : entries) {
      if (!e.wm_class.empty() && tw::ascii_lower(e.wm_class) == tw::ascii_lower(*wanted)) return &e;
    }
  }
  for (const std::string* wanted : {&instance, &klass}) {
    if (wanted->empty()) continue;
    for (const DesktopEntry& e : entries) {
      if (tw::ascii_lower(e.id) == tw::ascii_lower(*wanted)) return &e;
    }
  }
  return nullptr;
}

}  // namespace tunewell::linux_workspace
