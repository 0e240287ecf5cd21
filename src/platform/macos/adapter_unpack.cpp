#include "platform/macos/adapter_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// Creates `dir` (and its parents). Inside a shared temporary folder the
// adapter folder must be ours: a folder another user made there could hold
// a library of theirs.
tw::Result<void> make_private_folder(const std::filesystem::path& dir, bool shared_parent) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return unpack_error(ec.value());
  if (mkdir(dir.c_str(), shared_parent ? 0700 : 0777) != 0 && errno != EEXIST) {
    return unpack_error(errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return unpack_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    return tw::fail("unpacking kestrine: {} is not a folder", dir.string());
  }
  if (shared_parent) {
    if (st.st_uid != getuid()) {
      return tw::fail("unpacking kestrine: {} belongs to another user", dir.string());
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return unpack_error(errno);
  }
  return {};
}

tw::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return unpack_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      return unpack_error(error);
    }
    done += static_cast<size_t>(n);
  }
  if (mode != 0 && fchmod(fd, mode) != 0) {
    int error = errno;
    close(fd);
    return unpack_error(error);
  }
  if (close(fd) != 0) return unpack_error(errno);
  return {};
}

}  // namespace

std::string_view kestrine_library_image() {
  return {tw_kestrine_library_start,
          static_cast<size_t>(tw_kestrine_library_end - tw_kestrine_library_start)};
}

std::string_view kestrine_script() {
  return {tw_kestrine_script_start,
          static_cast<size_t>(tw_kestrine_script_end - tw_kestrine_script_start)};
}

std::filesystem::path user_temp_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

std::filesystem::path adapter_folder() {
  return user_temp_folder() / ("ovn-kestrine-" + std::to_string(getpid()));
}

tw::Result<AdapterFiles> unpack_adapter(const std::filesystem::path& folder,
                                        std::string_view library, std::string_view script) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool shared_parent =
      !(runtime && *runtime && folder.parent_path() == std::filesystem::path(runtime));
  if (auto made = make_private_folder(folder, shared_parent); !made)
    return std::move(made).take_error();
  AdapterFiles files{folder / "kestrine.pl", folder / "Kestrine.framework"};
  if (mkdir(files.framework.c_str(), 0777) != 0 && errno != EEXIST) return unpack_error(errno);
  if (auto w = write_file(files.framework / "Kestrine", library, 0755); !w) {
    return std::move(w).take_error();
  }
  if (auto w = write_file(files.script, script, 0); !w) return std::move(w).take_error();
  return files;
}

}  // namespace tunewell
