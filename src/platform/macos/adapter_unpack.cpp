/*
 * Turns the adapter bytes linked into the program into files on disk and removes them again. The
 * image functions give views of the linked bytes, unpack_adapter writes them below a private
 * folder, and UnpackedFolder deletes such a folder at the end of its life. The process id in the
 * folder's name lets a later run tell whether its owner is still alive.
 */
#include "platform/macos/adapter_unpack.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/file.hpp"

// The embedded files, linked in from adapter_embed.S.
extern "C" const char tw_kestrine_library_start[];
extern "C" const char tw_kestrine_library_end[];
extern "C" const char tw_kestrine_script_start[];
extern "C" const char tw_kestrine_script_end[];

namespace tunewell {

namespace {

tw::Error unpack_error(int error_number) {
  return tw::fail("unpacking kestrine: {}", tw::os_error_text(error_number));
}

// Writes one file of the adapter, replacing what is there.
tw::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode) {
  if (auto written = tw::write_file_atomic(path, bytes, mode); !written) {
    return tw::fail("unpacking kestrine: {}", written.error());
  }
  return {};
}

}  // namespace

std::string_view kestrine_library_image() {
  // The length is the distance between the two linked symbols, so the bytes need no terminator and
  // may contain zeros.
  return {tw_kestrine_library_start,
          static_cast<size_t>(tw_kestrine_library_end - tw_kestrine_library_start)};
}

std::string_view kestrine_script() {
  return {tw_kestrine_script_start,
          static_cast<size_t>(tw_kestrine_script_end - tw_kestrine_script_start)};
}

UnpackedFolder::~UnpackedFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void remove_stale_adapter_folders(const std::filesystem::path& temp) {
  constexpr std::string_view kPrefix = "ovn-kestrine-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const std::string digits = name.substr(kPrefix.size());
    // At most nine digits: 999999999 still fits a 32-bit pid_t, and stol can't throw.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Only ESRCH proves the process gone: EPERM means it exists under another user. Zero is left
    // out first, since kill(0, 0) asks about the caller's own process group.
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // A process that still runs keeps its folder, whatever it runs.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // lstat doesn't follow links, so a link with a matching name fails the directory test and
    // stays.
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::filesystem::path adapter_folder(const std::filesystem::path& temp) {
  return temp / ("ovn-kestrine-" + std::to_string(getpid()));
}

tw::Result<AdapterFiles> unpack_adapter(const std::filesystem::path& folder,
                                        std::string_view library, std::string_view script) {
  // A folder another user made in a shared temporary folder could hold a
  // library of theirs: the adapter's folder must be private.
  if (auto made = tw::make_private_folder(folder); !made) {
    return tw::fail("unpacking kestrine: {}", made.error());
  }
  AdapterFiles files{folder / "kestrine.pl", folder / "Kestrine.framework", nullptr};
  // EEXIST is accepted so that a repeated unpacking into the same folder can replace the library.
  if (mkdir(files.framework.c_str(), 0777) != 0 && errno != EEXIST) return unpack_error(errno);
  if (auto w = write_file(files.framework / "Kestrine", library, 0755); !w) {
    return std::move(w).take_error();
  }
  if (auto w = write_file(files.script, script, 0666); !w) return std::move(w).take_error();
  return files;
}

}  // namespace tunewell
