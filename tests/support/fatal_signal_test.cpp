#include "support/fatal_signal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "support/thread.hpp"
#include "common/temp_dir.hpp"

namespace {

std::string line(int signal_number, const char* thread, long long utc, long offset) {
  char out[512];
  std::size_t length =
      tw::format_fatal_line(out, sizeof out, "tunewell", signal_number, thread, 42, utc, offset);
  return std::string(out, length);
}

TEST(FatalSignal, LineHasTheLogsFormatTheSignalAndTheThread) {
  struct Case {
    int signal_number;
    const char* thread;
    long long utc;
    long offset;
    const char* expected;
  };
  const Case cases[] = {
      {SIGSEGV, "media-engine", 0, 0,
       "[1970-01-01][00:00:00][ERROR][tunewell][src/support/fatal_signal.cpp] fatal signal "
       "SIGSEGV (11) in thread media-engine (tid 42); the process ends\n"},
      // 2026-12-17 23:30:05 UTC shown an hour east: the next day.
      {SIGABRT, "", 1797550205, 3600,
       "[2026-12-18][00:30:05][ERROR][tunewell][src/support/fatal_signal.cpp] fatal signal "
       "SIGABRT (6) in thread (unnamed) (tid 42); the process ends\n"},
      // A leap day, west of UTC.
      {SIGBUS, "tunewell", 1709251199, -18000,
       "[2024-02-29][18:59:59][ERROR][tunewell][src/support/fatal_signal.cpp] fatal signal "
       "SIGBUS (7) in thread tunewell (tid 42); the process ends\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(c.signal_number, c.thread, c.utc, c.offset), c.expected);
  }
  // A short buffer still ends the line.
  char small[20];
  std::size_t length = tw::format_fatal_line(small, sizeof small, "t", SIGSEGV, "x", 1, 0, 0);
  EXPECT_EQ(length, sizeof small);
  EXPECT_EQ(small[length - 1], '\n');
}

// The handler writes the line to standard error and the log file, with the
// full thread name, and the signal still ends the process.
TEST(FatalSignalDeathTest, FaultOnANamedThreadIsLoggedThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes where this test reads
  tw::test::TempDir dir;
  std::filesystem::path log = dir.path() / "app.log";
  EXPECT_DEATH(
      {
        tw::log_fatal_signals(log, "tunewell");
        auto thread = tw::Thread::start("a-long-thread-name", [] { std::raise(SIGSEGV); });
        if (thread) thread->join();
      },
      "fatal signal SIGSEGV \\(11\\) in thread a-long-thread-name \\(tid [0-9]+\\); the process "
      "ends");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[ERROR][tunewell]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("in thread a-long-thread-name"), std::string::npos) << text.str();
}

}  // namespace
