/*
 * Sets up the engine's now-playing sources and separates what the engine can do without from what
 * stops its start. A missing perl or a reader that fails to start is returned as an error; a
 * missing temporary folder or a failed unpacking is logged and leaves the source unset. The
 * adapter and the reader share ownership of one unpacked folder, with the reader's copy in a
 * subfolder.
 */
#include "platform/macos_clients/adapter_sources.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/nowplaying_reader.hpp"
#include "platform/macos/adapter_unpack.hpp"
#include "platform/macos_clients/adapter_client.hpp"
#include "support/log.hpp"
#include "support/product.hpp"
#include "support/xdg.hpp"

namespace tunewell {

namespace {

constexpr const char* kTarget = "tunewell_lib::platform::macos";

// The adapter and the reader, each from its own copy of the adapter unpacked
// into `folder`; what cannot be unpacked is left out and logged.
tw::Result<void> unpack_adapter_and_reader(EngineSources& sources,
                                           const std::filesystem::path& folder) {
  // Removed when the adapter and the reader, its last users, are gone.
  auto unpacked = std::make_shared<const UnpackedFolder>(folder);
  auto files = unpack_adapter(folder);
  if (!files) {
    TW_WARN(kTarget, "only the current app's media will show: {}", files.error());
  } else {
    // Set before the next line copies the files, so that the adapter's own copy shares ownership
    // of the folder.
    files->folder = unpacked;
    auto adapter = std::make_shared<KestrineAdapter>(*files, sources.clock);
    // A failure here is only logged: the adapter is still handed to the engine.
    if (auto cleared = adapter->clear_override(); !cleared) {
      TW_WARN("tunewell_lib::platform::macos_clients",
              "clearing the Now Playing override failed: {}", cleared.error());
    }
    sources.adapter = std::move(adapter);
  }
  // The reader runs its own copy of the adapter.
  if (auto own = unpack_adapter(folder / "reader"); !own) {
    TW_WARN(kTarget, "no system now-playing reader: {}", own.error());
  } else {
    own->folder = unpacked;
    auto reader = StreamReader::start(*own, sources.workspace);
    if (!reader) return std::move(reader).take_error();
    sources.reader = std::move(reader).value();
  }
  return {};
}

}  // namespace

tw::Result<void> open_now_playing_sources(EngineSources& sources) {
  struct stat st {};
  if (stat(tw::kPerlPath, &st) != 0) {
    return tw::fail("{} is missing; the Kestrine adapter needs it", tw::kPerlPath);
  }
  if (auto temp = tw::xdg::runtime_folder(); !temp) {
    TW_WARN(kTarget, "no media sessions: no folder to unpack kestrine in: {}", temp.error());
  } else {
    if (!temp->fallback_reason.empty()) {
      TW_WARN(kTarget, "{}: the app's runtime files go to {}", temp->fallback_reason,
              temp->path.string());
    }
    // This skips a folder named for this process; unpacking then writes over the files in it.
    remove_stale_adapter_folders(temp->path);
    if (auto opened = unpack_adapter_and_reader(sources, adapter_folder(temp->path)); !opened) {
      return opened;
    }
  }
  if (ResponsiblePidFn fn = resolve_responsible_pid_fn()) {
    sources.responsible_pid = [fn](int32_t pid) { return fn(pid); };
  }
  return {};
}

ResponsiblePidFn resolve_responsible_pid_fn() {
  // The static is initialized on the first call only, so a lookup that found nothing is kept as
  // null and not repeated.
  static const ResponsiblePidFn fn = reinterpret_cast<ResponsiblePidFn>(
      dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  return fn;
}

}  // namespace tunewell
