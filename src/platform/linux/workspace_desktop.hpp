// Desktop entries and processes: what the Linux workspace knows about the
// running applications. A process belongs to the application whose desktop
// entry starts its executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tunewell::linux_workspace {

struct DesktopEntry {
  std::string id;                   // "org.example.App" for org.example.App.desktop
  std::string name;                 // Name, localized
  std::string executable;           // base name of the program that Exec starts
  std::optional<std::string> icon;  // an icon name or an absolute path
  std::string wm_class;             // StartupWMClass
  bool no_display = false;
};

// The application entries under <dir>/applications of each data folder, in
// order; the first folder that has an id wins (a Hidden entry hides it).
// Sorted by id.
std::vector<DesktopEntry> scan_desktop_entries(const std::vector<std::filesystem::path>& data_dirs);

// $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or
// /usr/local/share:/usr/share).
std::vector<std::filesystem::path> default_data_dirs();

// Base name of the program an Exec line starts ("env A=1 /usr/bin/mpv %U"
// gives mpv).
std::string exec_program(const std::string& exec);

struct ProcessInfo {
  std::string exe;    // base name of /proc/<pid>/exe
  std::string argv0;  // base name of the first argument
  std::string argv1;  // base name of the second (a script under an interpreter)
  std::string comm;   // /proc/<pid>/comm (at most 15 bytes)
};

std::optional<ProcessInfo> read_process(const std::filesystem::path& proc_root, int32_t pid);

// The entry whose program the process runs; entries shown in menus first.
const DesktopEntry* match_process(const std::vector<DesktopEntry>& entries,
                                  const ProcessInfo& process);

// The entry of a window class (StartupWMClass, else the id, compared without
// case).
const DesktopEntry* match_window_class(const std::vector<DesktopEntry>& entries,
                                       const std::string& instance, const std::string& klass);

}  // namespace tunewell::linux_workspace
