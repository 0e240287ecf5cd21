// Native-messaging frames as the browser writes them on standard input,
// and the reply id of an envelope.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "framing/envelope.hpp"
#include "framing/native_messaging.hpp"

namespace {

// A file holding `bytes`, read from its start.
int file_of(std::string_view bytes) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz::fail("write");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tabrelay::extract_envelope_id(bytes);

  int in = file_of(bytes);
  int out = ::memfd_create("written", MFD_CLOEXEC);
  for (;;) {
    tabrelay::NativeRead frame = tabrelay::read_native_message(in);
    if (!frame.is_text()) break;
    (void)tabrelay::extract_envelope_id(frame.text);
    // A frame read is a frame that writes back to the same bytes.
    ::ftruncate(out, 0);
    ::lseek(out, 0, SEEK_SET);
    if (!tabrelay::write_native_message(frame.text, out)) fuzz::fail("write_native_message");
    ::lseek(out, 0, SEEK_SET);
    tabrelay::NativeRead again = tabrelay::read_native_message(out);
    if (!again.is_text() || again.text != frame.text)
      fuzz::fail("a written frame reads back wrong");
  }
  ::close(out);
  ::close(in);
  return 0;
}
