// The product's fixed names and the interpreter the adapter runs under.
#pragma once

namespace tw {

inline constexpr const char* kProductName = "Orvane Media Controller";
// Names the per-user folders, the single-instance bus name, the autostart
// entry and the app's Accessibility entry.
inline constexpr const char* kAppIdentifier = "com.orvane.tunewell";
// The Kestrine driver script runs under this perl and no other.
inline constexpr const char* kPerlPath = "/usr/bin/perl";

}  // namespace tw
