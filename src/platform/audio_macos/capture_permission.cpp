/*
 * Decides whether a volume tap may be built, and leads the user to the permission when it may not.
 * The gate runs the preflight check and, unless that passes, either asks for the system prompt or
 * opens the privacy pane, then returns an error text at once without waiting for the user. The
 * prompt's answer arrives later through a callback, which opens the pane on a refusal. Both routes
 * to the pane share one time stamp, so together they respect its spacing.
 */
#include "platform/audio_macos/capture_permission.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

namespace tunewell::audio {
namespace {

constexpr const char* kTarget = "tunewell_lib::platform::audio";
constexpr const char* kService = "kTCCServiceAudioCapture";
constexpr const char* kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr auto kPaneSpacing = std::chrono::seconds(60);

constexpr const char* kAskedText =
    "Orvane Media Controller needs permission to record system audio before it can turn apps "
    "down. Allow it in the macOS prompt, then try again.";
constexpr const char* kRefusedText =
    "Orvane Media Controller isn't allowed to record system audio, so it can't turn apps down. "
    "In the System Settings page that just opened, turn on Orvane Media Controller under "
    "\"System Audio Recording Only\" (in development: the terminal running it), then try again.";

// Starts `program url` on a helper thread, which waits for it: the caller
// does not wait, and the child does not stay a zombie. A child that still
// runs when the app ends is stopped.
void start_detached(const std::string& program, const char* url) {
  // The program name is copied into the thread, but the URL is kept as a bare pointer, so it must
  // outlive the thread; the constant passed below does.
  auto started =
      tw::helper_threads().start("settings-opener", [program, url](const tw::StopSignal& stop) {
        auto child = tw::Child::start({program, url});
        if (!child) {
          TW_WARN(kTarget, "opening System Settings failed: {}", child.error());
          return;
        }
        // Waiting in steps of 100 ms lets the thread notice a stop request soon, even while the
        // child is still running.
        while (!(*child)->wait_until(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(100))) {
          if (stop.stopped()) return;  // the child is stopped as it goes
        }
      });
  if (!started) TW_WARN(kTarget, "opening System Settings failed: {}", started.error());
}

}  // namespace

const char* audio_permission_text(AudioPermission permission) {
  switch (permission) {
    case AudioPermission::Granted:
      return "granted";
    case AudioPermission::Denied:
      return "denied";
    case AudioPermission::NotDecided:
      return "not decided";
    case AudioPermission::Unknown:
      // Leaves the switch for the shared fallback, which also covers a value outside the enum.
      break;
  }
  return "unknown";
}

std::string process_path(int32_t pid) {
  char buffer[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminator, so the text is built from the returned length. Both an error (-1)
  // and an empty result give "?".
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 1) return "?";
  return tw::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
}

CapturePermission::CapturePermission(PermissionOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point CapturePermission::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void* CapturePermission::open_tcc_framework() {
  // A failed load is remembered as well: the null handle stays and later calls do not try again.
  std::call_once(opened_, [this] { framework_ = dlopen(options_.framework.c_str(), RTLD_LAZY); });
  return framework_;
}

AudioPermission CapturePermission::audio_capture_permission() {
  void* framework = open_tcc_framework();
  if (framework == nullptr) return AudioPermission::Unknown;
  // A framework that lacks this function is treated like a missing one.
  auto preflight = reinterpret_cast<TCCAccessPreflightFn>(dlsym(framework, "TCCAccessPreflight"));
  if (preflight == nullptr) return AudioPermission::Unknown;
  const std::string service = kService;
  // Any answer other than 0 or 1 counts as not decided, which leads to the prompt rather than to a
  // refusal.
  switch (preflight(service.c_str(), nullptr)) {
    case 0:
      return AudioPermission::Granted;
    case 1:
      return AudioPermission::Denied;
    default:
      return AudioPermission::NotDecided;
  }
}

tw::Result<AudioPermission> CapturePermission::require_capture_permission(
    const std::string& app_key) {
  const AudioPermission permission = audio_capture_permission();
  if (permission == AudioPermission::Granted || permission == AudioPermission::Unknown) {
    return permission;
  }
  // Checked first so that the pid look-up and the reads of both program paths are skipped when
  // warnings are off.
  if (tw::log::enabled(tw::log::Level::Warn)) {
    const int32_t own = getpid();
    int32_t checked = options_.responsible_pid ? options_.responsible_pid(own) : 0;
    if (checked <= 0) checked = own;
    TW_WARN(kTarget, "{}: not turning it down: capture permission {}, {}", app_key,
            audio_permission_text(permission),
            fmt::format("checked against pid {} ({}); this process is pid {} ({})", checked,
                        process_path(checked), own, process_path(own)));
  }
  // The order of the two tests matters: a Denied answer does not use up the single prompt. The
  // atomic exchange lets just one of several simultaneous callers ask. If the request function
  // turns out to be missing, the flag stays set and the pane opens instead.
  if (permission == AudioPermission::NotDecided && !capture_permission_asked_.exchange(true)) {
    void* framework = open_tcc_framework();
    auto request = framework != nullptr
                       ? reinterpret_cast<TCCAccessRequestFn>(dlsym(framework, "TCCAccessRequest"))
                       : nullptr;
    if (request != nullptr) {
      TW_INFO(kTarget, "asking for the system audio recording permission");
      const std::string service = kService;
      // The callback is a plain function pointer, so the object travels as the context and must
      // still exist when the answer arrives.
      request(
          service.c_str(), nullptr,
          [](void* context, bool granted) {
            static_cast<CapturePermission*>(context)->on_capture_permission_answer(granted);
          },
          this);
      return tw::Error{kAskedText};
    }
  }
  // Reached when the permission is denied, when the prompt was already used in this run, or when
  // there is no way to ask.
  open_screen_capture_settings();
  return tw::Error{kRefusedText};
}

void CapturePermission::on_capture_permission_answer(bool granted) {
  TW_INFO(kTarget, "system audio recording permission {}", granted ? "granted" : "refused");
  // A grant needs no action here, because the next volume change passes through the preflight
  // check again.
  if (!granted) open_screen_capture_settings();
}

void CapturePermission::open_screen_capture_settings() {
  // Held across both the check and the new time stamp, so two threads cannot both find the pane
  // due.
  std::lock_guard lock(settings_mutex_);
  const auto at = now();
  if (last_settings_open_) {
    // After 59 s the call does nothing, at exactly 60 s it opens the pane again. A clock reading
    // before the last one also counts as too soon.
    if (at < *last_settings_open_ || at - *last_settings_open_ < kPaneSpacing) return;
  }
  // Stamped before the start, so an attempt that fails also holds back the next one.
  last_settings_open_ = at;
  start_detached(options_.open_program, kScreenCapturePane);
}

}  // namespace tunewell::audio
