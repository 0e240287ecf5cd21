#include "platform/macos_clients/adapter_sources.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/nowplaying_reader.hpp"
#include "platform/macos/adapter_unpack.hpp"
#include "platform/macos_clients/adapter_client.hpp"
#include "support/log.hpp"
#include "support/product.hpp"

namespace tunewell {

tw::Result<void> open_now_playing_sources(EngineSources& sources) {
  struct stat st {};
  if (stat(tw::kPerlPath, &st) != 0) {
    return tw::fail("{} is missing; the Kestrine adapter needs it", tw::kPerlPath);
  }
  remove_stale_adapter_folders(user_temp_folder());
  const std::filesystem::path folder = adapter_folder();
  // Removed when the adapter and the reader, its last users, are gone.
  auto unpacked = std::make_shared<const UnpackedFolder>(folder);
  auto files = unpack_adapter(folder);
  if (!files) {
    TW_WARN("tunewell_lib::platform::macos", "only the current app's media will show: {}",
            files.error());
  } else {
    files->folder = unpacked;
    auto adapter = std::make_shared<KestrineAdapter>(*files, sources.clock);
    if (auto cleared = adapter->clear_override(); !cleared) {
      TW_WARN("tunewell_lib::platform::macos_clients",
              "clearing the Now Playing override failed: {}", cleared.error());
    }
    sources.adapter = std::move(adapter);
  }
  // The reader runs its own copy of the adapter.
  if (auto own = unpack_adapter(folder / "reader"); !own) {
    TW_WARN("tunewell_lib::platform::macos", "no system now-playing reader: {}", own.error());
  } else {
    own->folder = unpacked;
    auto reader = StreamReader::start(*own, sources.workspace);
    if (!reader) return std::move(reader).take_error();
    sources.reader = std::move(reader).value();
  }
  if (ResponsiblePidFn fn = resolve_responsible_pid_fn()) {
    sources.responsible_pid = [fn](int32_t pid) { return fn(pid); };
  }
  return {};
}

ResponsiblePidFn resolve_responsible_pid_fn() {
  static const ResponsiblePidFn fn = reinterpret_cast<ResponsiblePidFn>(
      dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  return fn;
}

}  // namespace tunewell
