// Start at login through the shell's autostart facility (an XDG autostart
// entry); the program keeps no state of its own about it.
#pragma once

#include "shell/app.hpp"
#include "support/result.hpp"

namespace tunewell {

// Start-up: when the app is registered, registers it again (the entry is
// written anew); failures are logged as "autostart: {}".
void refresh_autostart(tw::shell::App& app);

tw::Result<void> enable_autostart(tw::shell::App& app);

// The command's work: true registers, false unregisters.
tw::Result<void> set_autostart_enabled(tw::shell::App& app, bool on);

}  // namespace tunewell
