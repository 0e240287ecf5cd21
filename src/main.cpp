#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib.hpp"
#include "platform/linux/core_audio_pulse.hpp"

int main(int argc, char** argv) {
  using namespace tunewell::core_audio;
  // Started by the app itself to remove its volume taps after it ends.
  if (argc >= 4 && std::strcmp(argv[1], kReaperCommand) == 0) {
    return run_tap_reaper(std::atoi(argv[2]), std::atoi(argv[3]), argc >= 5 ? argv[4] : "");
  }
  std::error_code error;
  use_tap_reaper(std::filesystem::read_symlink("/proc/self/exe", error).string());
  tunewell::run();
}
