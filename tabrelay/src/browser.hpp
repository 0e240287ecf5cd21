// The browser label: which browser started this relay.
#pragma once

#include <optional>
#include <string>

namespace tabrelay {

// BRIDGE_BROWSER when set, else the label of the parent process's name.
// Looks at the process table afresh on every call.
std::string detect_browser();

// The label for a parent process name; "Unknown" when there is none.
std::string browser_label(const std::optional<std::string>& parent_name);

// The name of process `pid` as the process list shows it; none when the
// process is gone or the name is not UTF-8.
std::optional<std::string> process_name(long pid);

// The parent process id of `pid`; none when unknown or when it has none.
std::optional<long> parent_pid(long pid);

}  // namespace tabrelay
