/*
 * Finds the folder of the app's parts from the program's own path and points the now-playing
 * override at it.
 */
#include "platform/linux/app_parts.hpp"

#include <cstdlib>

namespace tunewell {

std::filesystem::path app_parts_folder(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  std::error_code error;
  // For /usr/bin/tunewell this is /usr/lib/tunewell.
  const std::filesystem::path installed = folder.parent_path() / "lib" / "tunewell";
  if (std::filesystem::is_directory(installed, error)) return installed;
  return folder;
}

std::filesystem::path app_parts_folder() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return app_parts_folder(program);
}

void use_own_now_playing_service() {
  const char* set = std::getenv("KESTRINE_MEDIAREMOTE_FRAMEWORK");
  // An empty value counts as unset.
  if (set != nullptr && *set != '\0') return;
  std::filesystem::path parts = app_parts_folder();
  // Without a known program path, the environment stays unchanged.
  if (parts.empty()) return;
  setenv("KESTRINE_MEDIAREMOTE_FRAMEWORK", (parts / "MediaRemote.framework").c_str(), 1);
}

}  // namespace tunewell
