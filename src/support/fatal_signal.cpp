/*
 * Writes one log line when a fatal signal arrives, then lets that signal end the process.
 * log_fatal_signals first fills the globals with path, target and UTC offset, then installs
 * on_fatal_signal, which formats the line on its stack and writes it out. Work that may allocate
 * or lock is done at installation, because the handler can interrupt a thread at any point.
 */
#include "support/fatal_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/thread.hpp"

namespace tw {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Set once before the handlers are installed; read only by the handler.
char g_log_file[4096];
char g_target[64] = "tw";
long g_utc_offset = 0;

// Appends text to a fixed buffer, async-signal-safe.
struct Out {
  char* data;
  std::size_t size;
  std::size_t used = 0;
  // Text that does not fit is cut silently, so used never passes size.
  void text(const char* s) {
    while (*s != '\0' && used < size) data[used++] = *s++;
  }
  void number(long long n, int width = 0) {
    char digits[24];
    int count = 0;
    bool negative = n < 0;
    // Negating as unsigned keeps the smallest long long from overflowing.
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    // Digits are collected lowest first and copied out backwards: 7 with width 2 is stored as '7',
    // '0' and written "07". Testing at the end lets zero still yield one digit.
    do {
      digits[count++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && count < 23);
    while (count < width && count < 23) digits[count++] = '0';
    if (negative && used < size) data[used++] = '-';
    while (count > 0 && used < size) data[used++] = digits[--count];
  }
};

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long days, long long& year, int& month, int& day) {
  // Counts from 0000-03-01 instead. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence 1 January,
  // and the year is raised to 1970.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void on_fatal_signal(int signal_number) {
  int saved_errno = errno;
  char thread[64] = {0};
  const char* name = current_thread_name_for_signals();
  // Falls back to the name the kernel holds for this thread.
  if (name == nullptr || *name == '\0') {
    prctl(PR_GET_NAME, thread, 0, 0, 0);
    name = thread;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[512];
  std::size_t length =
      format_fatal_line(line, sizeof line, g_target, signal_number, name,
                        static_cast<long>(syscall(SYS_gettid)), now.tv_sec, g_utc_offset);
  (void)!write(STDERR_FILENO, line, length);
  if (g_log_file[0] != '\0') {
    // O_APPEND puts the line after whatever the log already holds; O_NOFOLLOW makes the open fail
    // if the path's last part is a symbolic link.
    int fd = open(g_log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      (void)!write(fd, line, length);
      close(fd);
    }
  }
  errno = saved_errno;
  // SA_RESETHAND put the default action back; raised again, the signal ends
  // the process as it would have without this handler (also one sent by
  // another process, or a trap, which would not repeat by itself).
  raise(signal_number);
}

}  // namespace

std::size_t format_fatal_line(char* out, std::size_t size, const char* target, int signal_number,
                              const char* thread, long tid, long long utc_seconds,
                              long offset_seconds) {
  long long local = utc_seconds + offset_seconds;
  // Rounds down, not toward zero: local -1 gives day -1 and second 86399, which is 23:59:59 on
  // 1969-12-31.
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long seconds = local - days * 86400;
  long long year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  Out o{out, size};
  o.text("[");
  o.number(year, 4);
  o.text("-");
  o.number(month, 2);
  o.text("-");
  o.number(day, 2);
  o.text("][");
  o.number(seconds / 3600, 2);
  o.text(":");
  o.number(seconds / 60 % 60, 2);
  o.text(":");
  o.number(seconds % 60, 2);
  o.text("][ERROR][");
  o.text(target);
  o.text("][src/support/fatal_signal.cpp] fatal signal ");
  o.text(signal_name(signal_number));
  o.text(" (");
  o.number(signal_number);
  o.text(") in thread ");
  o.text(thread != nullptr && *thread != '\0' ? thread : "(unnamed)");
  o.text(" (tid ");
  o.number(tid);
  o.text("); the process ends\n");
  // A full buffer gives up its last byte so that a cut line still ends in a newline.
  if (o.used == size && size > 0) out[size - 1] = '\n';
  return o.used;
}

void log_fatal_signals(const std::filesystem::path& log_file, std::string_view target) {
  std::string path = log_file.string();
  // A path too long for the buffer leaves it empty, and the handler then writes to standard error
  // alone.
  if (path.size() < sizeof g_log_file) std::memcpy(g_log_file, path.c_str(), path.size() + 1);
  std::size_t target_length = std::min(target.size(), sizeof g_target - 1);
  std::memcpy(g_target, target.data(), target_length);
  g_target[target_length] = '\0';
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Read now because localtime_r is not async-signal-safe.
  g_utc_offset = local.tm_gmtoff;

  // A stack overflow on the main thread still gets its line.
  static char alternate_stack[64 * 1024];
  // An alternate stack belongs to the calling thread alone, hence the call on the main thread.
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER leaves the signal unblocked inside the handler, so the final raise acts at once.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  for (int signal_number : kSignals) sigaction(signal_number, &action, nullptr);
}

}  // namespace tw
