/*
 * Prints the reason and the length-bounded detail, which needs no terminating null, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "bytes.hpp"

namespace fuzz {

void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace fuzz
