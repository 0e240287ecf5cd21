// Start at login: an XDG autostart entry "<identifier>.desktop" in the
// user's autostart folder. The app counts as registered exactly when the
// file exists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tw::shell {

class Autostart {
 public:
  // `folder` is usually $XDG_CONFIG_HOME/autostart; `program` the absolute
  // path started at login, with `args` (none for this app).
  Autostart(std::filesystem::path folder, std::string identifier, std::string app_name,
            std::filesystem::path program, std::vector<std::string> args = {});

  Result<bool> is_enabled() const;
  // Writes the entry anew (through a temporary file, so a failure leaves no
  // half-written entry behind).
  Result<void> enable() const;
  // Removes the entry; success when there is none.
  Result<void> disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }
  std::string entry_text() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path entry_;
  std::string app_name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// The per-user autostart folder: $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart.
std::filesystem::path user_autostart_folder();

// One argument of a desktop entry's Exec key, quoted when it needs it.
std::string desktop_exec_arg(std::string_view arg);

}  // namespace tw::shell
