#include <cstdlib>
#include <cstring>

#include "lib.hpp"
#include "platform/linux/core_audio_pulse.hpp"

int main(int argc, char** argv) {
  using namespace tunewell::core_audio;
  // Started by the app itself to remove its volume taps after it ends.
  if (argc >= 4 && std::strcmp(argv[1], kGuardCommand) == 0) {
    return run_tap_guard(std::atoi(argv[2]), std::atoi(argv[3]), argc >= 5 ? argv[4] : "");
  }
  // By hand: puts back the sound of apps whose volume taps a killed run
  // left, and ends.
  if (argc >= 2 && std::strcmp(argv[1], kRemoveCommand) == 0) return run_remove_left_taps();
  // The guard is this program started under another name: a kill of the
  // app by its name does not reach it.
  use_tap_guard("/proc/self/exe");
  tunewell::run();
}
