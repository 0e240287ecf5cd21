#include "settings.hpp"

#include <cerrno>
#include <system_error>

#include "support/file.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tunewell {
namespace {

constexpr const char* kTarget = "tunewell_lib::settings";

// Far above any real settings file; a larger one is not read.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

namespace fs = std::filesystem;

// Where a save lands: settings.json, or the file its symbolic links lead
// to, so that a link (a dotfile manager's) stays a link.
tw::Result<fs::path> save_target(const fs::path& file) {
  fs::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return tw::Error{tw::os_error_text(ec.value())};
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return tw::Error{tw::os_error_text(ELOOP)};
}

}  // namespace

void remove_leftover_saves(const fs::path& config_dir) {
  const fs::path file = config_dir / kSettingsFile;
  tw::remove_stale_temporaries(file);
  if (auto target = save_target(file); target && *target != file) {
    tw::remove_stale_temporaries(*target);
  }
}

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
  auto text = tw::read_file(path, kMaxSettingsBytes);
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
  if (ec) return tw::Error{tw::os_error_text(ec.value())};
  auto target = save_target(config_dir / kSettingsFile);
  if (!target) return std::move(target).take_error();
  return tw::write_file_atomic(*target, settings_file_text(settings));
}

}  // namespace tunewell
