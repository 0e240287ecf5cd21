#include "settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include "settings_limits.hpp"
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

fs::path kept_path(const fs::path& file) {
  fs::path kept = file;
  kept += kKeptSuffix;
  return kept;
}

}  // namespace

void remove_leftover_saves(const fs::path& config_dir) {
  const fs::path file = config_dir / kSettingsFile;
  std::vector<fs::path> saved{file};
  if (auto target = save_target(file); target && *target != file) saved.push_back(*target);
  for (const fs::path& path : saved) {
    tw::remove_stale_temporaries(path);
    tw::remove_stale_temporaries(kept_path(path));
  }
}

Settings clamp_settings(Settings s) {
  auto clamp = [](std::uint32_t v, SettingsRange range) {
    return std::clamp(v, range.min, range.max);
  };
  s.back_seconds = clamp(s.back_seconds, kBackSecondsRange);
  s.forward_seconds = clamp(s.forward_seconds, kForwardSecondsRange);
  s.hold_ms = clamp(s.hold_ms, kHoldMsRange);
  s.volume_step = clamp(s.volume_step, kVolumeStepRange);
  return s;
}

tw::Result<Settings> parse_settings(std::string_view text) {
  return tw::json::from_text<Settings>(text);
}

std::string settings_file_text(const Settings& settings) {
  return tw::json::write_pretty(tw::json::to_value(settings));
}

SettingsFile read_settings_file(const fs::path& config_dir) {
  const auto path = config_dir / kSettingsFile;
  SettingsFile file;
  auto unusable = [&](const char* kind, std::string reason) {
    file.unusable_kind = kind;
    file.unusable_reason = std::move(reason);
    return file;
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return file;
    // Not there as far as a load goes, but worth a line.
    return unusable("unreadable", tw::os_error_text(errno));
  }
  file.exists = true;
  auto text = tw::read_regular_file(path, kMaxSettingsBytes);
  if (!text) return unusable("unreadable", text.error());
  file.text = *text;
  if (auto bad = tw::utf8_error_index(*text)) {
    return unusable("invalid", fmt::format("not UTF-8 text (byte {})", *bad));
  }
  auto parsed = parse_settings(*text);
  if (!parsed) return unusable("invalid", parsed.error());
  file.settings = clamp_settings(std::move(*parsed));
  return file;
}

void log_unusable_settings(const fs::path& config_dir, const SettingsFile& file) {
  if (file.unusable_kind.empty()) return;
  TW_WARN(kTarget, "ignoring {} {}: {}", file.unusable_kind, (config_dir / kSettingsFile).string(),
          file.unusable_reason);
}

LoadedSettings load_settings(const fs::path& config_dir) {
  LoadedSettings loaded;
  loaded.file = read_settings_file(config_dir);
  log_unusable_settings(config_dir, loaded.file);
  loaded.existed = loaded.file.exists;
  loaded.unusable = loaded.file.unusable();
  if (loaded.file.settings) loaded.settings = *loaded.file.settings;
  return loaded;
}

Settings merge_settings(const Settings& base, const Settings& ours, const Settings& theirs) {
  Settings merged = ours;
  std::apply(
      [&](const auto&... field) {
        auto take = [&](auto member) {
          if (ours.*member == base.*member) merged.*member = theirs.*member;
        };
        (take(field.member), ...);
      },
      tw::json::Record<Settings>::fields);
  return merged;
}

tw::Result<std::optional<fs::path>> keep_unusable_settings(const fs::path& config_dir) {
  auto target = save_target(config_dir / kSettingsFile);
  if (!target) return std::move(target).take_error();
  struct stat info {};
  if (::lstat(target->c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return tw::Error{tw::os_error_text(errno)};
  }
  // A folder is not replaced by a save either: the save says why.
  if (S_ISDIR(info.st_mode)) return std::optional<fs::path>();
  const fs::path kept = kept_path(*target);
  // A copy stays as it was when the file is then mended in place (editors
  // write in place a file that has a second name); what cannot be copied, a
  // FIFO or a file we may not read, gets a second name instead.
  if (!S_ISREG(info.st_mode) || !tw::copy_file_atomic(*target, kept, 0600)) {
    if (auto done = tw::keep_file_as(*target, kept); !done) return std::move(done).take_error();
  }
  TW_WARN(kTarget, "kept unusable {} as {}", target->string(), kept.string());
  return std::optional<fs::path>(kept);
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
