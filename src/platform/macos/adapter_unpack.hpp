// The embedded Kestrine adapter (library and driver script) and its
// unpacking into a per-user temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/linux/adapter_process.hpp"
#include "support/result.hpp"

namespace tunewell {

// A folder removed, with all it holds, when the object is destroyed.
class UnpackedFolder {
 public:
  explicit UnpackedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~UnpackedFolder();
  UnpackedFolder(const UnpackedFolder&) = delete;
  UnpackedFolder& operator=(const UnpackedFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes built into the program.
std::string_view kestrine_library_image();
std::string_view kestrine_script();

// Writes Kestrine.framework/Kestrine (mode 0755) and kestrine.pl into
// `folder`, creating it with its parents. The folder must be this user's
// own, not a link, and is kept at mode 0700. Errors: "unpacking kestrine: {}".
tw::Result<AdapterFiles> unpack_adapter(const std::filesystem::path& folder,
                                        std::string_view library = kestrine_library_image(),
                                        std::string_view script = kestrine_script());

// "ovn-kestrine-{pid}" in `temp`, the user's temporary folder
// (tw::xdg::runtime_folder).
std::filesystem::path adapter_folder(const std::filesystem::path& temp);

// Removes the "ovn-kestrine-{pid}" folders in `temp` that belong to this
// user and to processes that no longer exist, left by runs that ended
// without cleaning up. Errors are skipped.
void remove_stale_adapter_folders(const std::filesystem::path& temp);

}  // namespace tunewell
