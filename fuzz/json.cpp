// The JSON reader and writers: whatever is read is written back and read
// again to the same value, compact and indented.
#include "support/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tw::json::parse(text);
  if (!value) return 0;
  for (const std::string& written : {tw::json::write(*value), tw::json::write_pretty(*value)}) {
    auto again = tw::json::parse(written);
    if (!again) fuzz::fail("written JSON does not read back", written);
    if (!(*again == *value)) fuzz::fail("written JSON reads back as another value", written);
  }
  (void)tw::json::write(tw::json::sorted(*value));
  (void)tw::json::describe(*value);
  return 0;
}
