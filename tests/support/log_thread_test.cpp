/*
 * Exercises the process-wide logger and the thread helpers: the shape and size limit of log
 * output, the naming, stack size and joining of threads, and how a StopSignal or ThreadGroup ends
 * waiting work. The logger is shared state, so the first test puts the default configuration back,
 * and the last one sets up its own inside a child process. Results from other threads come back
 * through promises, atomics and joins. Wide time bounds tell a prompt wake from a sleep that ran
 * its course.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/thread.hpp"

namespace tw {
namespace {

TEST(Log, LinesCarryLevelTargetAndSourceAndTheFileIsCapped) {
  const test::TempDir temp("tw-log");
  const std::filesystem::path& dir = temp.path();
  ASSERT_TRUE(log::init({.level = log::Level::Info,
                         .to_stdout = false,
                         .file = dir / "app.log",
                         .max_file_bytes = 2000,
                         .max_files = 1})
                  .ok());
  {
    // The capture lives only in this block, so the 200 lines logged further down are not part of
    // what it is asked about.
    log::Capture capture;
    TW_WARN("tunewell_lib::settings", "ignoring invalid {}: {}", "/x/settings.json", "bad");
    TW_DEBUG("tunewell_lib::settings", "not written at level info");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);  // captures see every level
    EXPECT_EQ(lines[0].target, "tunewell_lib::settings");
    EXPECT_EQ(lines[0].message, "ignoring invalid /x/settings.json: bad");
    EXPECT_EQ(lines[0].file, "tests/support/log_thread_test.cpp");
  }
  // The part of each line checked below is already 45 characters, so 200 lines come to at least
  // 9000 bytes, far past the 2000 allowed for one file.
  for (int i = 0; i < 200; ++i) TW_INFO("t", "line {}", i);
  std::ifstream in(dir / "app.log");
  std::stringstream text;
  text << in.rdbuf();
  // Without a newline, find gives npos and substr keeps the whole text, so the check below still
  // has something to show.
  std::string first_line = text.str().substr(0, text.str().find('\n'));
  EXPECT_NE(first_line.find("][INFO][t][tests/support/log_thread_test.cpp:"), std::string::npos)
      << first_line;
  EXPECT_EQ(text.str().find("not written"), std::string::npos);
  // The bound holds for rotated files as well as for app.log, hence the walk over the whole
  // folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_LE(std::filesystem::file_size(entry.path()), 2000u) << entry.path();
  }
  // Later tests share this logger, so it must stop using the folder before temp goes out of scope.
  ASSERT_TRUE(log::init(log::Config{}).ok());
}

TEST(Thread, NamedThreadsKeepTheirFullName) {
  // Declared before the thread on purpose: locals die in reverse order, so the thread is joined
  // before the promise it refers to is gone.
  std::promise<std::pair<std::string, std::string>> names;
  auto started = Thread::start("browser-tabs-with-a-long-name", [&] {
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    names.set_value({current_thread_name(), os_name});
  });
  ASSERT_TRUE(started.ok()) << started.error();
  auto [full, os] = names.get_future().get();
  EXPECT_EQ(full, "browser-tabs-with-a-long-name");
  // Linux keeps 15 characters of a thread name plus the closing null, which cuts the name after
  // "wi". The full name therefore has to be kept apart from the system's copy.
  EXPECT_EQ(os, "browser-tabs-wi");
}

TEST(Thread, StackSizeIsHonouredAndErrorsAreText) {
  std::promise<void> done;
  // 8 << 20 is 8388608 bytes, a stack of 8 MiB.
  auto context = Thread::start(
      "ctx", [&] { done.set_value(); }, 8 << 20);
  ASSERT_TRUE(context.ok());
  done.get_future().get();
  auto bad = Thread::start(
      "bad", [] {}, 1);  // below the minimum stack
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Thread, JoinedThreadsFinishBeforeTheOwnerGoesOn) {
  std::atomic<int> done{0};
  {
    auto first = Thread::start("joined", [&] {
      // The delay makes a join that returns too early visible: done would still be 0 at the check.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = 1;
    });
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->joinable());
    first->join();
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(first->joinable());

    // Moved and then dropped: the destructor joins.
    auto second = Thread::start("dropped", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = 2;
    });
    ASSERT_TRUE(second.ok());
    // The move hands the running thread over and leaves the source with nothing to join. The
    // block's end then destroys the new owner, which waits, so done is 2 afterwards.
    Thread moved = std::move(*second);
    EXPECT_FALSE(second->joinable());
  }
  EXPECT_EQ(done, 2);
  auto bad = Thread::start(
      "bad", [] {}, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid argument (os error 22)");
}

TEST(StopSignal, WakesSleepersAndPollersAtOnceAndForGood) {
  StopSignal stop;
  // True means the whole time passed without a stop; false means the signal was raised.
  EXPECT_TRUE(stop.sleep_for(std::chrono::milliseconds(10)));
  pollfd ready{stop.fd(), POLLIN, 0};
  ASSERT_GE(stop.fd(), 0);
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  std::thread sleeper([&] { EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1))); });
  // Gives the sleeper time to enter its wait, so that stop() has to wake it. Should it start late,
  // it finds the signal already raised and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.stop();
  sleeper.join();
  // Nothing reads from the descriptor, so it stays readable after the stop and serves any number
  // of pollers.
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  stop.stop();  // again: still stopped
  EXPECT_TRUE(stop.stopped());
  EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1)));
}

// Members come and go: join_all waits for those that run, a stop ends the
// rest, sleepers included, and every later start.
TEST(ThreadGroup, JoinsMembersAsTheyEndAndAllOnStop) {
  ThreadGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start("short", [&](const StopSignal&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    }));
  }
  group.join_all();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(group.running(), 0u);
  ASSERT_TRUE(group.start("sleeper", [&](const StopSignal& stop) {
    // Only a stop makes sleep_for return false, so this member would otherwise run on for good.
    while (stop.sleep_for(std::chrono::hours(1))) {
    }
    ++finished;
  }));
  EXPECT_EQ(group.running(), 1u);
  const auto started = std::chrono::steady_clock::now();
  group.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Three short members and the sleeper: the stop let the sleeper leave its loop and finish its
  // body.
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(group.running(), 0u);
  auto late = group.start("late", [](const StopSignal&) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "stopping");
}

TEST(Fatal, TheLineReachesTheLogFileBeforeTheProcessEnds) {
  const test::TempDir temp("tw-fatal");
  const std::filesystem::path& dir = temp.path();
  // The statement runs in a child process, so its log setup does not touch this one. EXPECT_EXIT
  // waits for that child, which is why the file can be read right after it.
  EXPECT_EXIT(
      {
        (void)log::init({.to_stdout = false, .file = dir / "app.log"});
        TW_INFO("t", "before");
        fatal("engine thread died");
      },
      ::testing::ExitedWithCode(1), "support_tests: engine thread died");
  std::ifstream in(dir / "app.log");
  std::stringstream text;
  text << in.rdbuf();
  // The setup names no level, so this also shows that the default lets Info lines through.
  EXPECT_NE(text.str().find("before"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[ERROR][support_tests]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("] engine thread died"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace tw
