// The process responsible for another one, exported under the system's name
// so that it is found by name at run time like the system's function: the
// oldest ancestor that runs the same program, else the process itself.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "support/file.hpp"

namespace {

std::string exe_of(int pid) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int parent_of(int pid) {
  auto read = tw::read_file_head("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!read) return 0;
  const std::string& stat = *read;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

}  // namespace

extern "C" __attribute__((visibility("default"), used)) int
responsibility_get_pid_responsible_for_pid(int pid) {
  const std::string exe = exe_of(pid);
  if (exe.empty()) return pid;
  int responsible = pid;
  for (int p = parent_of(pid), guard = 0; p > 1 && guard < 64; p = parent_of(p), ++guard) {
    if (exe_of(p) != exe) break;
    responsible = p;
  }
  return responsible;
}
