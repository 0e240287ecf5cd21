// The record layer over the readers that take outside text: the settings
// file, the page's command messages and their arguments, and Control.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "engine/control_json.hpp"
#include "settings.hpp"
#include "shell/ipc.hpp"
#include "support/json_record.hpp"

namespace {

template <class T>
void read_as(const tw::json::Value& value) {
  auto read = tw::json::from_value<T>(value);
  if (!read) return;
  // What was read writes a value that reads back the same.
  const tw::json::Value written = tw::json::to_value(*read);
  auto again = tw::json::from_value<T>(written);
  if (!again) fuzz::fail("a written record does not read back", tw::json::write(written));
  if (!(tw::json::to_value(*again) == written)) {
    fuzz::fail("a written record reads back as another", tw::json::write(written));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // settings.json as the app loads it.
  if (auto settings = tunewell::parse_settings(text)) {
    const tunewell::Settings clamped = tunewell::clamp_settings(*settings);
    const std::string file = tunewell::settings_file_text(clamped);
    auto again = tunewell::parse_settings(file);
    if (!again) fuzz::fail("a saved settings file does not load", file);
    if (!(*again == clamped)) fuzz::fail("a saved settings file loads other settings", file);
    if (!(tunewell::clamp_settings(clamped) == clamped)) fuzz::fail("clamping is not stable", file);
  }

  // A page message and its arguments, read as every argument type.
  auto message = tw::shell::parse_page_message(text);
  if (!message) return 0;
  for (const tw::json::Member& arg : message->args.as_object()) {
    read_as<tunewell::Settings>(arg.value);
    read_as<tunewell::Control>(arg.value);
    read_as<std::string>(arg.value);
    read_as<bool>(arg.value);
    read_as<double>(arg.value);
    read_as<std::uint32_t>(arg.value);
    read_as<std::uint64_t>(arg.value);
  }
  return 0;
}
