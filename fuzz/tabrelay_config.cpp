// tabrelay's configuration: bridge-config.json beside the program and the
// debug server's variables.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tabrelay::parse_debug_port(text);
  (void)tabrelay::debug_server_enabled(text);

  // An in-memory file gives the path-based reader something to open without touching the disk.
  int fd = ::memfd_create("bridge-config.json", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fuzz::fail("write");
  }
  // The descriptor must stay open until this returns, since the path names it. Opening that path
  // starts at offset 0, so no seek back is needed after the write.
  auto app = tabrelay::app_ws_from_file("/proc/self/fd/" + std::to_string(fd));
  if (app && app->empty()) fuzz::fail("an empty appWs was taken");
  ::close(fd);
  return 0;
}
