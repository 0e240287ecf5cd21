// The Kestrine adapter as a child process: the files it runs from, its
// command line (/usr/bin/perl <script> <framework> args...), the bounds
// every run has, and how its output reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"

namespace tunewell {

class UnpackedFolder;

// The paths that run the adapter.
struct AdapterFiles {
  std::filesystem::path script;     // .../kestrine.pl
  std::filesystem::path framework;  // .../Kestrine.framework
  // The unpacked folder, removed when the last holder of the files is gone.
  std::shared_ptr<const UnpackedFolder> folder;
};

// /usr/bin/perl <script> <framework> args...
std::vector<std::string> adapter_command(const AdapterFiles& files,
                                         const std::vector<std::string>& args);

// The facility with the adapter's bounds: every run ends within
// `kAdapterDeadline`; a run cut short by the app's end gets SIGTERM, so that
// an override it set is cleared.
inline constexpr std::chrono::seconds kAdapterDeadline{5};
tw::Result<tw::Finished> run_adapter_process(const std::vector<std::string>& argv);

// Bytes as UTF-8 with invalid sequences replaced (U+FFFD), white space
// trimmed at both ends.
std::string decode_trimmed(std::string_view bytes);

// The output of one adapter run, or "exit Some(1): <stderr>", "running
// /usr/bin/perl: <why>" and the like.
tw::Result<std::string> adapter_output(const tw::Result<tw::Finished>& run);

}  // namespace tunewell
