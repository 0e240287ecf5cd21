// The user's base folders by the XDG rules. A variable counts only when it
// holds an absolute path: unset, empty or relative, its default under the
// home folder applies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tw::xdg {

// $HOME, else the home folder of the user's account; none when neither is
// known.
std::optional<std::filesystem::path> home();

// $XDG_CONFIG_HOME, else ~/.config; none without a home folder.
std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME, else ~/.local/share; none without a home folder.
std::optional<std::filesystem::path> data_home();

// The absolute entries of $XDG_DATA_DIRS, else /usr/local/share and
// /usr/share.
std::vector<std::filesystem::path> data_dirs();

// Removes from the environment the base folder variables that hold a
// relative path, and the relative entries of the folder lists, so that every
// library in the process (GLib's own folders) and every child follows the
// rule too. Call before any other thread starts.
void drop_relative_variables();

// Where this user's runtime files go (the unpacked adapter): the folder of
// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user
// that it can write, else a folder of our own in the shared temporary folder
// ($TMPDIR when absolute, else /tmp), "ovn-runtime-{uid}": made with mode
// 0700 and used only while it is a folder (not a link) of this user with
// exactly that mode, as another user could have put files in any other.
struct RuntimeFolder {
  std::filesystem::path path;
  // Why $XDG_RUNTIME_DIR was not used; empty when it was.
  std::string fallback_reason;
};
Result<RuntimeFolder> runtime_folder();

}  // namespace tw::xdg
