// The per-user state that every process of the library shares: small files
// in the user's runtime folder, one set per session bus.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace mr {

// "<folder>/<stem>-<bus id>", empty when there is no usable folder or no
// bus. The folder is $XDG_RUNTIME_DIR/mediaremote when that variable names
// an absolute folder we can write in, else /tmp/mediaremote-<uid>, used only
// while it is a folder of this user that no other user may enter.
std::string state_file(sd_bus* bus, const char* stem);

// The file's lines; none when it is missing or the path is empty.
std::vector<std::string> read_lines(const std::string& path);

// Replaces the file in one step, so that readers never see half of it.
void write_file(const std::string& path, const std::string& content);

}  // namespace mr
