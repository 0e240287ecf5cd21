/*
 * Registers a native messaging host with the browsers found in the user's configuration folder,
 * and again when another browser's folder turns up. The install step picks the manifests, brings
 * the host program in the data folder up to date, writes its configuration and writes the
 * manifests last, so that none is written before the program it names is in place. The watcher
 * keeps its thread until it is told to stop, every browser folder exists or watching fails, so it
 * belongs on a thread of its own.
 */
#include "bridge_host/install.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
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

// The browsers' folders: Chrome, Edge, Brave, Chromium, Comet.
struct BrowserFolderColumns {
  std::vector<std::string_view> macos{"Google/Chrome", "Microsoft Edge",
                                      "BraveSoftware/Brave-Browser", "Chromium", "Comet"};
  std::vector<std::string_view> linux_{"google-chrome", "microsoft-edge",
                                       "BraveSoftware/Brave-Browser", "chromium", "Comet"};
};

std::string system_text(const std::error_code& error) {
  return tw::os_error_text(error.value());
}

// Another installation owns the manifest: it names a host program that
// exists and is not ours.
bool owned_elsewhere(const fs::path& manifest, const fs::path& installed_host) {
  auto text = tw::read_file(manifest, kMaxManifestBytes);
  // Whatever cannot be read as a manifest, be it missing, too large, not UTF-8 or not a JSON
  // object, counts as not owned, and install then writes over it.
  if (!text || tw::utf8_error_index(*text)) return false;
  auto doc = tw::json::parse(*text);
  if (!doc || !doc->is_object()) return false;
  const Value* path = doc->find("path");
  if (!path || !path->is_string()) return false;
  fs::path named(path->as_string());
  if (named == installed_host) return false;
  std::error_code ec;
  // A manifest whose program no longer exists is free to take over.
  return fs::exists(named, ec);
}

// The two files hold the same bytes, or neither can be read.
bool same_contents(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  // On a first install only the shipped file opens, which gives false and so leads to the copy.
  if (!left || !right) return !left && !right;
  std::array<char, 65536> x{}, y{};
  for (;;) {
    left.read(x.data(), x.size());
    right.read(y.data(), y.size());
    // The last block is usually short: 70000 bytes come as 65536 and then 4464 with end of file
    // set. A file of exactly 65536 bytes needs a second read, which gives 0.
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
  // Mode 0755 because the browser starts this file as a program.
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
  // Checked only after the browser search, so an unknown program path is no error on a machine
  // without a browser to register with.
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
  // The manifest names the copy in the data folder rather than the shipped program, so it does not
  // depend on where the app itself lives.
  Value manifest = host_manifest(installed, companion_extension_id());
  std::size_t count = 0;
  for (const fs::path& path : manifests) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tw::Error{create_dir_error(path, ec)};
    // The first failure ends the loop: manifests already written stay, and the browsers after it
    // wait for the next install.
    if (auto written = write_json_file(path, manifest); !written) return written;
    ++count;
  }
  TW_INFO(kTarget, "bridge host {}: registered {} for {} browser(s)", kBridgeHostName,
          installed.string(), count);
  return {};
}

}  // namespace

const std::vector<std::string_view>& browser_folders() {
  static const BrowserFolderColumns columns;
#if defined(__APPLE__)
  return columns.macos;
#else
  return columns.linux_;
#endif
}

fs::path support_folder(const fs::path& home) {
#if defined(__APPLE__)
  return home / "Library/Application Support";
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value such as "conf" is passed over, as the XDG base directory rules ask.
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
    // Install creates the missing parents of each path returned, so without this test it would
    // make folders for absent browsers, which the watcher would then take for present ones.
    if (!fs::is_directory(browser, ec)) continue;
    fs::path manifest = browser / "NativeMessagingHosts" / fmt::format("{}.json", kBridgeHostName);
    if (owned_elsewhere(manifest, installed_host)) continue;
    paths.push_back(std::move(manifest));
  }
  return paths;
}

Value host_manifest(const fs::path& installed_host, std::string_view extension_id) {
  Value origins = Value::array();
  // Chrome expects the origin with its closing slash.
  origins.push(fmt::format("chrome-extension://{}/", extension_id));
  Value manifest = Value::object();
  manifest.set("allowed_origins", std::move(origins));
  manifest.set("description", kDescription);
  manifest.set("name", kBridgeHostName);
  // Linux paths are bytes in no fixed encoding, while JSON text has to be UTF-8.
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
  // The error ends here, so the watch still starts after a failed install, and a browser that
  // appears later brings another try.
  if (!done) TW_WARN(kTarget, "bridge host {}: {}", kBridgeHostName, done.error());
}

void watch_browser_folders(const fs::path& support, int stop_fd,
                           const std::function<void(const fs::path&)>& appeared) {
  // Non-blocking, so that the loop that empties the event queue below ends once nothing is left
  // instead of hanging in read.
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
  for (;;) {
    // Each missing folder is watched at its nearest parent that exists.
    std::set<fs::path> parents;
    for (std::string_view folder : browser_folders()) {
      fs::path parent = support / folder;
      if (seen.contains(parent)) continue;
      std::error_code ec;
      // With no BraveSoftware folder, "BraveSoftware/Brave-Browser" climbs to the support folder.
      // Once BraveSoftware is made, the next round watches that folder instead and can see
      // Brave-Browser appear in it. The climb ends at the root at the latest.
      do {
        parent = parent.parent_path();
      } while (parent.has_relative_path() && !fs::is_directory(parent, ec));
      parents.insert(parent);
    }
    if (parents.empty()) break;  // every browser is there
    std::vector<int> watches;
    for (const fs::path& parent : parents) {
      // IN_MOVED_TO catches a folder that is renamed into place rather than created there.
      const int wd = inotify_add_watch(fd, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
      if (wd >= 0) watches.push_back(wd);
    }
    if (watches.empty()) {
      TW_WARN(kTarget, "bridge host {}: browsers started later are not registered: {}",
              kBridgeHostName, tw::os_error_text(errno));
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
    // Replaced rather than added to, so a folder found gone is looked for again and reported when
    // it returns.
    seen = now;
    if (!changed) {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR) break;
      // Any event on stop_fd counts, so closing the other end of a pipe stops the watch too. With
      // a negative stop_fd the entry is not polled and stays 0.
      if (fds[1].revents != 0) break;
      std::array<char, 4096> events{};
      // The events are thrown away unread, since the next round looks at the folders themselves.
      while (::read(fd, events.data(), events.size()) > 0) {
      }
    }
    for (int wd : watches) inotify_rm_watch(fd, wd);
  }
  ::close(fd);
}

void install_and_watch_native_host_at(const fs::path& home, const fs::path& data_dir,
                                      const tw::Result<fs::path>& executable, int stop_fd) {
  install_native_host_at(home, data_dir, executable);
  watch_browser_folders(support_folder(home), stop_fd, [&](const fs::path& folder) {
    TW_INFO(kTarget, "bridge host {}: {} appeared", kBridgeHostName, folder.string());
    // Runs for all browsers, not just the new one; the host program is copied again only if its
    // bytes differ.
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
  // A failed lookup is passed on as a value, so that install decides whether it matters.
  tw::Result<fs::path> executable =
      ec ? tw::Result<fs::path>(tw::Error{system_text(ec)}) : tw::Result<fs::path>(std::move(exe));
  install_and_watch_native_host_at(home, data_dir, executable, stop_fd);
}

}  // namespace tunewell
