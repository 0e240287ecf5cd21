#include "support/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>

namespace tw {
namespace {

Error system_error(int error_number) {
  return Error{os_error_text(error_number)};
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close() counts for a written file.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return system_error(errno);
    return {};
  }

 private:
  int fd_;
};

// Reads up to `limit` bytes of `fd`; `more` tells whether the file goes on.
Result<std::string> read_up_to(const Fd& fd, std::size_t limit, bool* more) {
  std::string text;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    text.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
  }
  char buffer[8192];
  *more = false;
  while (true) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t wanted = std::min(sizeof buffer, limit - text.size() + 1);
    ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    const std::size_t room = limit - text.size();
    if (static_cast<std::size_t>(n) > room) {
      text.append(buffer, room);
      *more = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_up_to(const std::filesystem::path& path, std::size_t limit, bool* more) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  return read_up_to(fd, limit, more);
}

Error larger_than(const std::filesystem::path& path, std::size_t max_bytes) {
  return fail("{} is larger than {} bytes", path.string(), max_bytes);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  bool more = false;
  auto text = read_up_to(path, max_bytes, &more);
  if (text && more) return larger_than(path, max_bytes);
  return text;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto not_regular = [&] { return fail("{} is not a regular file", path.string()); };
  // The kind is known before the open, which would block on a FIFO and
  // could act on a device; the descriptor is checked again in case the
  // file was replaced in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return not_regular();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return not_regular();
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return larger_than(path, max_bytes);
  bool more = false;
  auto text = read_up_to(fd, max_bytes, &more);
  if (text && more) return larger_than(path, max_bytes);
  return text;
}

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  bool more = false;
  return read_up_to(path, max_bytes, &more);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  static thread_local std::mt19937 random{std::random_device{}()};
  return path.parent_path() /
         fmt::format(".{}.{}-{:08x}.tmp", path.filename().string(), ::getpid(), random());
}

namespace {

// The pid in ".{name}.{pid}-{8 hex digits}.tmp", when `entry` is such a
// temporary name of the file `name`.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = fmt::format(".{}.", name);
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return std::nullopt;
  const std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  const auto dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos || middle.size() - dash - 1 != 8) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : middle.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 99'999'999) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  for (char c : middle.substr(dash + 1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return pid;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string name = path.filename().string();
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    auto owner = temporary_owner(entry.path().filename().string(), name);
    if (!owner) continue;
    const bool running = *owner != ::getpid() && (::kill(*owner, 0) == 0 || errno == EPERM);
    if (running) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

namespace {

// Fills a new temporary file beside `path` through `fill`, syncs it and
// renames it over `path`; on any failure the temporary file goes. Every
// descriptor is close-on-exec: a child another thread starts meanwhile must
// not hold the file open for writing (an executable could not be run).
template <typename Fill>
Result<void> replace_through_temporary(const std::filesystem::path& path, mode_t mode, Fill fill) {
  const std::filesystem::path temp = temporary_path_for(path);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return system_error(errno);
  Result<void> written = fill(fd.get());
  if (written && ::fsync(fd.get()) != 0) written = system_error(errno);
  if (Result<void> closed = fd.close(); written && !closed) written = std::move(closed);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = system_error(errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  return replace_through_temporary(path, mode, [&](int fd) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
    return write_all(fd, bytes);
  });
}

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                              mode_t mode) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return system_error(errno);
  return replace_through_temporary(to, mode, [&](int fd) -> Result<void> {
    if (::fchmod(fd, mode) != 0) return system_error(errno);
    std::string buffer(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      if (n == 0) return {};
      if (auto written = write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
          !written) {
        return written;
      }
    }
  });
}

Result<void> keep_file_as(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return system_error(errno);
  if (S_ISDIR(info.st_mode)) return fail("{} is a folder", from.string());
  // link() does not replace: the new name is made under a temporary one
  // first. When `to` already names the same file, rename() leaves both.
  const std::filesystem::path temp = temporary_path_for(to);
  if (::link(from.c_str(), temp.c_str()) == 0) {
    Result<void> renamed;
    if (::rename(temp.c_str(), to.c_str()) != 0) renamed = system_error(errno);
    ::unlink(temp.c_str());
    return renamed;
  }
  const int link_error = errno;
  if (!S_ISREG(info.st_mode)) return system_error(link_error);
  return copy_file_atomic(from, to, 0600);
}

Result<void> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return system_error(ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return fail("{} is not a folder", dir.string());
  if (info.st_uid != ::getuid()) return fail("{} belongs to another user", dir.string());
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return system_error(errno);
  return {};
}

}  // namespace tw
