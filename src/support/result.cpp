/*
 * Formats errno values through the GNU strerror_r, whose returned text may bypass the buffer.
 */
#include "support/result.hpp"

#include <cstring>

namespace tw {

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace tw
