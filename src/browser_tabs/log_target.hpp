/*
 * Holds the target name that the browser-tab log lines share.
 */
#pragma once

namespace tunewell {

inline constexpr const char* kBrowserTabsTarget = "tunewell_lib::browser_tabs";

}  // namespace tunewell
