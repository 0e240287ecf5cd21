#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "app_state.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib::settings";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

tw::Error system_error(int err) {
  return tw::Error{tw::os_error_text(err)};
}

// Writes all of `text` to `fd`.
tw::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Settings clamp_settings(Settings s) {
  auto seconds = [](std::uint32_t v) { return v == 0 ? 1u : std::min(v, 600u); };
  s.back_seconds = seconds(s.back_seconds);
  s.forward_seconds = seconds(s.forward_seconds);
  s.hold_ms = std::clamp(s.hold_ms, 200u, 3000u);
  s.volume_step = s.volume_step == 0 ? 1u : std::min(s.volume_step, 20u);
  return s;
}

tw::Result<Settings> parse_settings(std::string_view text) {
  return tw::json::from_text<Settings>(text);
}

std::string settings_file_text(const Settings& settings) {
  return tw::json::write_pretty(tw::json::to_value(settings));
}

LoadedSettings load_settings(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kSettingsFile;
  LoadedSettings loaded;
  std::error_code ec;
  loaded.existed = std::filesystem::exists(path, ec) && !ec;
  auto text = read_file(path);
  if (!text || tw::utf8_error_index(*text)) return loaded;
  auto parsed = parse_settings(*text);
  if (!parsed) {
    TW_WARN(kTarget, "ignoring invalid {}: {}", path.string(), parsed.error());
    return loaded;
  }
  loaded.settings = clamp_settings(std::move(*parsed));
  return loaded;
}

tw::Result<void> save_settings(const std::filesystem::path& config_dir, const Settings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return tw::Error{fmt::format("{} (os error {})", ec.message(), ec.value())};

  const std::string text = settings_file_text(settings);
  const auto target = config_dir / kSettingsFile;
  // A unique name beside the file, so the rename stays on one file system.
  std::random_device random;
  const auto temp =
      config_dir / fmt::format(".{}.{}-{:08x}.tmp", kSettingsFile, ::getpid(), random());

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);
  // An existing file keeps its permissions.
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = system_error(errno);
  if (::close(fd) != 0 && written) written = system_error(errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = system_error(errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

tw::Result<Settings> apply_settings(AppState& state, Settings next) {
  Settings clamped = clamp_settings(std::move(next));
  if (auto saved = save_settings(state.config_dir, clamped); !saved) {
    return std::move(saved).take_error();
  }
  if (state.key_flags) {
    state.key_flags->keys_enabled.store(clamped.enabled, std::memory_order_relaxed);
  }
  if (state.enabled_item) (void)state.enabled_item->set_checked(clamped.enabled);
  if (state.live_settings) state.live_settings->replace(clamped);
  return clamped;
}

}  // namespace tunewell
