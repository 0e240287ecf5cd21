#include "user_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "bus.hpp"

namespace mr {

namespace {

// `dir`, made when missing, when it is a folder (not a link) of this user
// that no other user may enter; empty otherwise.
std::string private_folder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

std::string state_dir() {
  // A relative value is no runtime folder; one we cannot write in (read-only)
  // leaves the shared temporary folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (std::string dir = private_folder(std::string(runtime) + "/mediaremote"); !dir.empty()) {
      return dir;
    }
  }
  return private_folder("/tmp/mediaremote-" + std::to_string(getuid()));
}

}  // namespace

std::string state_file(sd_bus* bus, const char* stem) {
  std::string dir = state_dir();
  std::string id = bus_id(bus);
  if (dir.empty() || id.empty()) return {};
  return dir + "/" + stem + "-" + id;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void write_file(const std::string& path, const std::string& content) {
  if (path.empty()) return;
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace mr
