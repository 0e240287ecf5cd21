// The per-app volume mixer on Linux: PulseAudio for the audio objects, the
// desktop's workspace for applications and icons, and this program's own
// responsible-process function.
#include "platform/audio_macos/audio_state.hpp"
#include "platform/linux/core_audio_pulse.hpp"
#include "platform/linux/workspace_linux.hpp"
#include "platform/macos_clients/adapter_sources.hpp"

namespace tunewell::audio {

AudioSystem default_audio_system() {
  AudioSystem system;
  system.audio = core_audio::process_core_audio();
  system.workspace = make_linux_workspace();
  PermissionOptions permission;
  if (ResponsiblePidFn fn = resolve_responsible_pid_fn()) {
    system.responsible_pid = [fn](int32_t pid) { return fn(pid); };
    permission.responsible_pid = system.responsible_pid;
  }
  system.permission = std::make_shared<CapturePermission>(std::move(permission));
  return system;
}

}  // namespace tunewell::audio
