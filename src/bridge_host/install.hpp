// Registers `tabrelay` as the native-messaging host of the companion
// extension with every supported browser that is installed: copies the
// program shipped with `tunewell` (in its parts folder) into the app data folder's "sidecar"
// folder, writes `bridge-config.json` there and one host manifest per
// browser. Runs at start on its own thread, and again whenever a browser's
// folder appears later; reports by log lines only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tunewell {

inline constexpr const char* kBridgeHostName = "so.orvane.bridge";

// The browsers' own folders, each relative to the support folder, in the
// order they are registered.
const std::vector<std::string_view>& browser_folders();

// Where browser folders live: on Linux $XDG_CONFIG_HOME (else HOME/.config),
// on macOS HOME/Library/Application Support.
std::filesystem::path support_folder(const std::filesystem::path& home);

// The manifests to write, in browser order: one per installed browser
// whose manifest is not owned by another installation's host.
std::vector<std::filesystem::path> browser_manifest_paths(
    const std::filesystem::path& support, const std::filesystem::path& installed_host);

// The manifest for the host at `installed_host`, allowing `extension_id`.
tw::json::Value host_manifest(const std::filesystem::path& installed_host,
                              std::string_view extension_id);

// `bridge-config.json`.
tw::json::Value bridge_config();

// Writes `value` indented by two spaces with sorted keys and no trailing
// newline, replacing the file in one step. "writing {}: {}" on failure.
tw::Result<void> write_json_file(const std::filesystem::path& path, const tw::json::Value& value);

// "creating {}: {}".
std::string create_dir_error(const std::filesystem::path& path, const std::error_code& error);

// The companion extension's id (a build setting).
std::string_view companion_extension_id();

// The whole installation for the given home folder, data folder and running
// program (tabrelay lies in its parts folder; an error when the program
// cannot be found).
void install_native_host_at(const std::filesystem::path& home,
                            const std::filesystem::path& data_dir,
                            const tw::Result<std::filesystem::path>& executable);

// Calls `appeared` for each browser folder of `support` that appears while
// it runs (a missing support folder or vendor folder is watched at its
// nearest parent), until every known browser folder exists or `stop_fd`
// becomes readable (-1: no stop).
void watch_browser_folders(const std::filesystem::path& support, int stop_fd,
                           const std::function<void(const std::filesystem::path&)>& appeared);

// install_native_host_at, then again for each browser folder that appears
// (logged), as watch_browser_folders does.
void install_and_watch_native_host_at(const std::filesystem::path& home,
                                      const std::filesystem::path& data_dir,
                                      const tw::Result<std::filesystem::path>& executable,
                                      int stop_fd);

// The whole installation for this process (HOME, /proc/self/exe), then the
// watch for browsers used later, until `stop_fd` becomes readable.
void install_native_host(std::filesystem::path data_dir, int stop_fd);

}  // namespace tunewell
