// The workspace on a Linux desktop: the frontmost application from the X
// window manager's _NET_ACTIVE_WINDOW, running applications from /proc and
// the desktop entries, icons from the GTK icon theme.
//
// Any thread may call it: each part has its own lock (desktop entries, the X
// connection, the icon theme), and no lock is held while taking another.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources.hpp"
#include "platform/linux/workspace_desktop.hpp"

typedef struct _GtkIconTheme GtkIconTheme;
struct xcb_connection_t;

namespace tunewell {

struct LinuxWorkspaceOptions {
  std::filesystem::path proc_root = "/proc";
  std::vector<std::filesystem::path> data_dirs;  // empty: the XDG data folders
  std::vector<std::filesystem::path> icon_dirs;  // searched before the theme's
  std::string display;                           // empty: $DISPLAY
};

class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(LinuxWorkspaceOptions options = {});
  ~LinuxWorkspace() override;
  LinuxWorkspace(const LinuxWorkspace&) = delete;
  LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

  std::optional<std::string> frontmost_bundle_id() override;
  std::optional<RunningApp> running_application(int32_t pid) override;
  std::optional<Image> app_icon(const RunningApp& app, uint32_t size) override;

 private:
  using Entries = std::vector<linux_workspace::DesktopEntry>;
  std::shared_ptr<const Entries> entries();

  struct ActiveWindow {
    int32_t pid = 0;
    std::string instance, klass;
  };
  std::optional<ActiveWindow> active_window();

  const LinuxWorkspaceOptions options_;

  std::mutex entries_mutex_;
  std::shared_ptr<const Entries> entries_;            // guarded by entries_mutex_
  std::chrono::steady_clock::time_point scanned_at_;  // guarded by entries_mutex_

  std::mutex x_mutex_;
  xcb_connection_t* x_ = nullptr;  // guarded by x_mutex_; opened on first use

  std::mutex icon_mutex_;
  GtkIconTheme* theme_ = nullptr;  // guarded by icon_mutex_; a private theme
};

std::shared_ptr<Workspace> make_linux_workspace();

}  // namespace tunewell
