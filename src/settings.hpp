// The user's settings: the record, its JSON form and settings.json. The one
// way a changed record becomes live is the app's `apply_settings`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/result.hpp"

namespace tunewell {

enum class VolumeKeysMode { System, PlayingApp };
enum class RuleMode { Seek, Track };

struct AppRule {
  std::string app;  // text an app id must contain
  RuleMode mode = RuleMode::Seek;
  std::optional<std::uint32_t> back_seconds;     // none: the record's backSeconds
  std::optional<std::uint32_t> forward_seconds;  // none: the record's forwardSeconds
  friend bool operator==(const AppRule&, const AppRule&) = default;
};

struct Settings {
  bool enabled = true;
  std::uint32_t back_seconds = 15;
  std::uint32_t forward_seconds = 30;
  std::uint32_t hold_ms = 600;
  std::vector<AppRule> rules{AppRule{"Spotify", RuleMode::Track, std::nullopt, std::nullopt}};
  VolumeKeysMode volume_keys = VolumeKeysMode::System;
  std::uint32_t volume_step = 5;
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kKeptSuffix = ".invalid";

// The live record: readers copy what they need under the read lock; only
// apply_settings replaces it, whole, under the write lock.
class LiveSettings {
 public:
  explicit LiveSettings(Settings initial) : settings_(std::move(initial)) {}
  Settings get() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const Settings&>(settings_));
  }
  void replace(Settings next) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  Settings settings_;  // guarded by mutex_
};

// settings.json at one moment, as a load or a save finds it.
struct SettingsFile {
  bool exists = false;               // its metadata could be read
  std::optional<std::string> text;   // its bytes, when they could be read
  std::optional<Settings> settings;  // the clamped record, when the file can be used
  // Why a file that is there cannot be used: its kind ("unreadable" or
  // "invalid") and the reader's or the system's text.
  std::string unusable_kind;
  std::string unusable_reason;

  bool unusable() const { return exists && !settings; }
  // The same bytes as `other` (or both missing, or both unreadable): nothing
  // changed in between that a save would lose.
  bool same_as(const SettingsFile& other) const {
    return exists == other.exists && text == other.text;
  }
};

// Reads settings.json without logging or writing anything, and without
// blocking on it: only a regular file is opened, and only up to a size far
// above any real settings file.
SettingsFile read_settings_file(const std::filesystem::path& config_dir);

struct LoadedSettings {
  Settings settings;
  bool existed = false;
  // The file is there but could not be used: unreadable, not a regular
  // file, too large, not UTF-8 or invalid. keep_unusable_settings before the
  // first save over it.
  bool unusable = false;
  SettingsFile file;  // as it was read
};

// Defaults for a missing, unreadable or invalid file, clamped values
// otherwise; every reason a file that is there goes unused is logged.
// Never writes the file.
LoadedSettings load_settings(const std::filesystem::path& config_dir);

// Logs why `file` (read from `config_dir`) goes unused.
void log_unusable_settings(const std::filesystem::path& config_dir, const SettingsFile& file);

// The record to save when settings.json changed outside the app after it
// held `base`: each field the app changed (where `ours` differs from
// `base`) from `ours`, every other field from `theirs`, the file as it is
// now. Neither the outside edit nor the app's change is lost.
Settings merge_settings(const Settings& base, const Settings& ours, const Settings& theirs);

// Keeps the file a save would replace as "settings.json.invalid" beside it
// (a copy, or a second name of what cannot be copied), replacing an older
// one: the user's file is never lost to defaults. The path of the kept file,
// none when there is nothing a save could replace.
tw::Result<std::optional<std::filesystem::path>> keep_unusable_settings(
    const std::filesystem::path& config_dir);

// Writes settings.json in the file form. The bytes go to a temporary file in
// the same folder first, which then replaces settings.json, so a failed save
// leaves the old file whole. When settings.json is a symbolic link, the file
// it leads to is replaced (in that file's folder) and the link stays.
tw::Result<void> save_settings(const std::filesystem::path& config_dir, const Settings& settings);

// Removes the temporary files that saves (and keeps) of processes now gone
// left behind (cut short by a crash or a kill). Called at start.
void remove_leftover_saves(const std::filesystem::path& config_dir);

Settings clamp_settings(Settings settings);

// Reads a record by the rules of the file (object or array form, defaults
// for missing keys); the error text carries line and column.
tw::Result<Settings> parse_settings(std::string_view text);

// The file form: indented by two spaces, no line break at the end.
std::string settings_file_text(const Settings& settings);

}  // namespace tunewell

template <>
struct tw::json::Enum<tunewell::VolumeKeysMode> {
  static constexpr const char* name = "VolumeKeysMode";
  static constexpr std::array values{
      std::pair{tunewell::VolumeKeysMode::System, "system"},
      std::pair{tunewell::VolumeKeysMode::PlayingApp, "playingApp"},
  };
};

template <>
struct tw::json::Enum<tunewell::RuleMode> {
  static constexpr const char* name = "RuleMode";
  static constexpr std::array values{
      std::pair{tunewell::RuleMode::Seek, "seek"},
      std::pair{tunewell::RuleMode::Track, "track"},
  };
};

template <>
struct tw::json::Record<tunewell::AppRule> {
  using T = tunewell::AppRule;
  static constexpr const char* name = "AppRule";
  static constexpr auto fields = std::make_tuple(field("app", &T::app), field("mode", &T::mode),
                                                 field("backSeconds", &T::back_seconds),
                                                 field("forwardSeconds", &T::forward_seconds));
};

template <>
struct tw::json::Record<tunewell::Settings> {
  using T = tunewell::Settings;
  static constexpr const char* name = "Settings";
  static constexpr auto fields = std::make_tuple(
      field_default("enabled", &T::enabled), field_default("backSeconds", &T::back_seconds),
      field_default("forwardSeconds", &T::forward_seconds), field_default("holdMs", &T::hold_ms),
      field_default("rules", &T::rules), field_default("volumeKeys", &T::volume_keys),
      field_default("volumeStep", &T::volume_step));
};
