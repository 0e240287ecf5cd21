#include "bridge_host/install.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "platform/linux/app_parts.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

#ifndef TW_EXTENSION_ID
#error "TW_EXTENSION_ID names the companion extension's id"
#endif

namespace tunewell {
namespace fs = std::filesystem;
using tw::json::Value;

namespace {

constexpr const char* kTarget = "tunewell_lib::bridge_host::mac";
constexpr const char* kDescription =
    "Orvane browser bridge (Dravel, Solvik, Orvane Media Controller)";
constexpr const char* kAppWs = "ws://127.0.0.1:17342";
// A manifest larger than this is no manifest of ours.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The browsers' folders: Chrome, Edge, Brave, Chromium, Comet. Constants,
// so that nothing of them is torn down while a thread still reads them.
constexpr std::array<std::string_view, 5> kMacosBrowserFolders{
    "Google/Chrome", "Microsoft Edge", "BraveSoftware/Brave-Browser", "Chromium", "Comet"};
constexpr std::array<std::string_view, 5> kLinuxBrowserFolders{
    "google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser", "chromium", "Comet"};

std::string system_text(const std::error_code& error) {
  return tw::os_error_text(error.value());
}

// Another installation owns the manifest: it names a host program that
// exists and is not ours.
bool owned_elsewhere(const fs::path& manifest, const fs::path& installed_host) {
  auto text = tw::read_file(manifest, kMaxManifestBytes);
  if (!text || tw::utf8_error_index(*text)) return false;
  auto doc = tw::json::parse(*text);
  if (!doc || !doc->is_object()) return false;
  const Value* path = doc->find("path");
  if (!path || !path->is_string()) return false;
  fs::path named(path->as_string());
  if (named == installed_host) return false;
  std::error_code ec;
  return fs::exists(named, ec);
}

// The two files hold the same bytes, or neither can be read.
bool same_contents(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  if (!left || !right) return !left && !right;
  std::array<char, 65536> x{}, y{};
  for (;;) {
    left.read(x.data(), x.size());
    right.read(y.data(), y.size());
    std::streamsize n = left.gcount();
    if (left.bad() || right.bad()) return left.bad() && right.bad();
    if (n != right.gcount() || !std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    if (n == 0 || left.eof() || right.eof()) return left.eof() == right.eof();
  }
}

tw::Result<void> install_sidecar(const fs::path& shipped, const fs::path& installed) {
  std::error_code ec;
  fs::create_directories(installed.parent_path(), ec);
  if (ec) return tw::Error{system_text(ec)};
  if (auto copied = tw::copy_file_atomic(shipped, installed, 0755); !copied) {
    return tw::fail("installing the sidecar: {}", copied.error());
  }
  return {};
}

tw::Result<void> install(const fs::path& home, const fs::path& data_dir,
                         const tw::Result<fs::path>& executable) {
  fs::path sidecar = data_dir / "sidecar";
  fs::path installed = sidecar / "tabrelay";
  std::vector<fs::path> manifests = browser_manifest_paths(support_folder(home), installed);
  if (manifests.empty()) return {};  // no browser to register with: quietly nothing
  if (!executable) return tw::Error{executable.error()};
  fs::path shipped = app_parts_folder(*executable) / "tabrelay";
  std::error_code ec;
  (void)fs::status(shipped, ec);
  if (ec || !fs::exists(shipped, ec)) return tw::fail("no sidecar bundled at {}", shipped.string());
  if (!same_contents(shipped, installed)) {
    if (auto copied = install_sidecar(shipped, installed); !copied) return copied;
  }
  if (auto written = write_json_file(sidecar / "bridge-config.json", bridge_config()); !written) {
    return written;
  }
  Value manifest = host_manifest(installed, companion_extension_id());
  std::size_t count = 0;
  for (const fs::path& path : manifests) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tw::Error{create_dir_error(path, ec)};
    if (auto written = write_json_file(path, manifest); !written) return written;
    ++count;
  }
  TW_INFO(kTarget, "bridge host {}: registered {} for {} browser(s)", kBridgeHostName,
          installed.string(), count);
  return {};
}

}  // namespace

std::span<const std::string_view> browser_folders() {
#if defined(__APPLE__)
  return kMacosBrowserFolders;
#else
  return kLinuxBrowserFolders;
#endif
}

fs::path support_folder(const fs::path& home) {
#if defined(__APPLE__)
  return home / "Library/Application Support";
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return config;
  return home / ".config";
#endif
}

std::vector<fs::path> browser_manifest_paths(const fs::path& support,
                                             const fs::path& installed_host) {
  std::vector<fs::path> paths;
  for (std::string_view folder : browser_folders()) {
    fs::path browser = support / folder;
    std::error_code ec;
    if (!fs::is_directory(browser, ec)) continue;
    fs::path manifest = browser / "NativeMessagingHosts" / fmt::format("{}.json", kBridgeHostName);
    if (owned_elsewhere(manifest, installed_host)) continue;
    paths.push_back(std::move(manifest));
  }
  return paths;
}

Value host_manifest(const fs::path& installed_host, std::string_view extension_id) {
  Value origins = Value::array();
  origins.push(fmt::format("chrome-extension://{}/", extension_id));
  Value manifest = Value::object();
  manifest.set("allowed_origins", std::move(origins));
  manifest.set("description", kDescription);
  manifest.set("name", kBridgeHostName);
  manifest.set("path", tw::utf8_lossy(installed_host.string()));
  manifest.set("type", "stdio");
  return manifest;
}

Value bridge_config() {
  Value config = Value::object();
  config.set("appWs", kAppWs);
  config.set("manifestName", kBridgeHostName);
  return config;
}

tw::Result<void> write_json_file(const fs::path& path, const Value& value) {
  auto written = tw::write_file_atomic(path, tw::json::write_pretty(tw::json::sorted(value)), 0644);
  if (!written) return tw::fail("writing {}: {}", path.string(), written.error());
  return {};
}

std::string create_dir_error(const fs::path& path, const std::error_code& error) {
  return fmt::format("creating {}: {}", path.string(), system_text(error));
}

std::string_view companion_extension_id() {
  return TW_EXTENSION_ID;
}

void install_native_host_at(const fs::path& home, const fs::path& data_dir,
                            const tw::Result<fs::path>& executable) {
  auto done = install(home, data_dir, executable);
  if (!done) TW_WARN(kTarget, "bridge host {}: {}", kBridgeHostName, done.error());
}

namespace {

// The nearest folder that exists of `path`'s parents.
fs::path nearest_existing_parent(fs::path path) {
  std::error_code ec;
  do {
    path = path.parent_path();
  } while (path.has_relative_path() && !fs::is_directory(path, ec));
  return path;
}

// Reads the queued events; forgets the watches the system has ended (their
// folder went, or we removed them).
void drain_events(int fd, std::map<fs::path, int>& watches) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (event->mask & IN_IGNORED) {
        std::erase_if(watches, [&](const auto& entry) { return entry.second == event->wd; });
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

void watch_browser_folders(const fs::path& support, int stop_fd,
                           const std::function<void(const fs::path&)>& appeared) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    TW_WARN(kTarget, "bridge host {}: browsers started later are not registered: {}",
            kBridgeHostName, tw::os_error_text(errno));
    return;
  }
  auto existing = [&] {
    std::set<fs::path> found;
    for (std::string_view folder : browser_folders()) {
      std::error_code ec;
      if (fs::is_directory(support / folder, ec)) found.insert(support / folder);
    }
    return found;
  };
  std::set<fs::path> seen = existing();
  // Each folder watched, with its watch. A watch stays while its folder is
  // needed: removing one queues an event that would wake the next wait.
  std::map<fs::path, int> watches;
  for (;;) {
    // Each missing folder is watched at its nearest parent that exists.
    std::set<fs::path> parents;
    for (std::string_view folder : browser_folders()) {
      if (!seen.contains(support / folder)) {
        parents.insert(nearest_existing_parent(support / folder));
      }
    }
    if (parents.empty()) break;  // every browser is there
    for (auto it = watches.begin(); it != watches.end();) {
      if (parents.contains(it->first)) {
        ++it;
      } else {
        inotify_rm_watch(fd, it->second);
        it = watches.erase(it);
      }
    }
    int add_error = 0;
    for (const fs::path& parent : parents) {
      if (watches.contains(parent)) continue;
      const int wd = inotify_add_watch(fd, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
      if (wd >= 0) {
        watches.emplace(parent, wd);
      } else {
        add_error = errno;
      }
    }
    if (watches.empty()) {
      TW_WARN(kTarget, "bridge host {}: browsers started later are not registered: {}",
              kBridgeHostName, tw::os_error_text(add_error));
      break;
    }
    // A folder made before its watch counts as well.
    const std::set<fs::path> now = existing();
    bool changed = false;
    for (const fs::path& folder : now) {
      if (seen.contains(folder)) continue;
      changed = true;
      appeared(folder);
    }
    seen = now;
    if (changed) continue;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) break;
    if (stop_fd >= 0 && fds[1].revents != 0) break;
    drain_events(fd, watches);
  }
  ::close(fd);
}

void install_and_watch_native_host_at(const fs::path& home, const fs::path& data_dir,
                                      const tw::Result<fs::path>& executable, int stop_fd) {
  install_native_host_at(home, data_dir, executable);
  watch_browser_folders(support_folder(home), stop_fd, [&](const fs::path& folder) {
    TW_INFO(kTarget, "bridge host {}: {} appeared", kBridgeHostName, folder.string());
    install_native_host_at(home, data_dir, executable);
  });
}

void install_native_host(fs::path data_dir, int stop_fd) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    TW_WARN(kTarget, "bridge host {}: {}", kBridgeHostName, "no home folder");
    return;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  tw::Result<fs::path> executable =
      ec ? tw::Result<fs::path>(tw::Error{system_text(ec)}) : tw::Result<fs::path>(std::move(exe));
  install_and_watch_native_host_at(home, data_dir, executable, stop_fd);
}

}  // namespace tunewell
