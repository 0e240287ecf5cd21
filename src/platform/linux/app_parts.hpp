// Where the app's parts are: the programs and libraries that ship with
// tunewell (tabrelay, the Kestrine framework and its script, the now-playing
// service). Installed, they live in one private folder, <prefix>/lib/tunewell,
// beside <prefix>/bin/tunewell; in the build folder, beside the program.
#pragma once

#include <filesystem>

namespace tunewell {

// The parts folder of a program at `program` (an absolute path).
std::filesystem::path app_parts_folder(const std::filesystem::path& program);
// ... of this process.
std::filesystem::path app_parts_folder();

// The Kestrine copies the app unpacks open the now-playing service of the
// parts folder: sets KESTRINE_MEDIAREMOTE_FRAMEWORK for this process and its
// children unless it is set already. Call before any thread starts.
void use_own_now_playing_service();

}  // namespace tunewell
