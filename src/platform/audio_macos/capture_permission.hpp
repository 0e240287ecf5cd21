// The system-audio recording permission that a volume tap needs: checked
// through the private TCC framework, opened by its path at run time (a
// build or a system without it answers Unknown, and taps are built anyway),
// asked for once per run, and the Screen Capture privacy pane opened at most
// once a minute when it is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace tunewell::audio {

enum class AudioPermission { Granted = 0, Denied = 1, NotDecided = 2, Unknown = 3 };

// "granted", "denied", "not decided", "unknown".
const char* audio_permission_text(AudioPermission permission);

// The framework's two calls, with C signatures of our own: the service name
// as UTF-8 text, no options, and a completion function with a context
// pointer in place of a block.
using TCCAccessPreflightFn = int (*)(const char* service, const void* options);
using TCCCompletion = void (*)(void* context, bool granted);
using TCCAccessRequestFn = void (*)(const char* service, const void* options,
                                    TCCCompletion completion, void* context);

inline constexpr const char* kTccFramework =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr const char* kOpenProgram = "/usr/bin/open";

struct PermissionOptions {
  std::string framework = kTccFramework;
  std::string open_program = kOpenProgram;
  std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
  std::function<int32_t(int32_t)> responsible_pid;             // null: the system has none
};

// Process-wide state of the permission: the framework handle, whether the
// prompt was asked for, when the privacy pane was last opened. Any thread.
class CapturePermission {
 public:
  explicit CapturePermission(PermissionOptions options = {});
  CapturePermission(const CapturePermission&) = delete;
  CapturePermission& operator=(const CapturePermission&) = delete;

  // The preflight check; never prompts.
  AudioPermission audio_capture_permission();
  // The gate before a tap is built: Granted or Unknown pass; otherwise the
  // prompt (first time in this run) or the privacy pane, and the text the
  // volume command answers. The caller holds the AudioState lock.
  tw::Result<AudioPermission> require_capture_permission(const std::string& app_key);
  // The prompt's answer, on a thread of the framework's choosing.
  void on_capture_permission_answer(bool granted);
  // Starts the privacy pane link unless it was started less than 60 s ago.
  void open_screen_capture_settings();

 private:
  void* open_tcc_framework();
  std::chrono::steady_clock::time_point now() const;

  const PermissionOptions options_;
  std::once_flag opened_;
  void* framework_ = nullptr;  // set once by open_tcc_framework
  std::atomic<bool> capture_permission_asked_{false};
  std::mutex settings_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_settings_open_;  // guarded
};

// The program path of a process, "?" when it cannot be read.
std::string process_path(int32_t pid);

}  // namespace tunewell::audio
