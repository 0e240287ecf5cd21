/*
 * Checks the relay's log file from creation to removal: who may read it, how a line is escaped and
 * cut, how a full file moves aside, and which old files are pruned. The logging tests install a
 * file, log through the process-wide logger and read the result back by path. Pruning works on a
 * directory of prepared files and needs no logger.
 */
#include "relay_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/temp_dir.hpp"

namespace tabrelay {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RelayLog, ANewFileOfItsOwnReadableByItsOwnerOnly) {
  const tw::test::TempDir temp("tabrelay-log");
  const fs::path& dir = temp.path();
  // A backslash is an ordinary character in a POSIX file name, so this is one file directly in
  // dir.
  const fs::path log = dir / ".\\logabc-1.txt";
  // With an empty umask the mode 0600 can only come from the logger itself, not from the
  // environment of the test run.
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(install_relay_log(log.string()));
  ::umask(mask);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));
  log_info("[sidecar] hello");
  flush_relay_log();
  EXPECT_TRUE(read_text(log).ends_with(") INFO   [sidecar] hello\n")) << read_text(log);

  // Whatever is there already stays as it is, and nothing is logged to it.
  const fs::path existing = dir / "existing.txt";
  std::ofstream(existing) << "kept";
  const fs::path target = dir / "target.txt";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir / "link.txt");
  fs::create_symlink(dir / "nowhere.txt", dir / "dangling.txt");
  // A regular file, a link to a file and a link to nothing are all refused. Following the dangling
  // link would create nowhere.txt, which is checked below.
  for (const char* name : {"existing.txt", "link.txt", "dangling.txt"}) {
    EXPECT_FALSE(install_relay_log((dir / name).string())) << name;
  }
  EXPECT_EQ(read_text(existing), "kept");
  EXPECT_EQ(read_text(target), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
}

fs::path temp_dir() {
  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // string literal.
  char pattern[] = "/tmp/tabrelay-log-XXXXXX";
  return ::mkdtemp(pattern);
}

// The log as it is installed last in a run: these tests share the process's
// one logger.
TEST(RelayLog, LinesAreEscapedCutAndTheFileMovesAsideWhenFull) {
  const fs::path dir = temp_dir();
  const fs::path log = dir / ".\\logfull-1.txt";
  ASSERT_TRUE(install_relay_log(log.string()));
  log_info("[sidecar] title \"a\nINFO forged\x1b[31m\"");
  log_info(std::string(1024 * 1024, 't'));
  std::string text = read_text(log);
  EXPECT_NE(text.find(") INFO   [sidecar] title \"a\\nINFO forged\\u{1b}[31m\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(") INFO   " + std::string(kMaxLogMessage, 't') + " (1048576 bytes in all)\n"),
            std::string::npos);
  // Two calls, two newlines: neither the embedded newline nor the oversized message adds a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  for (int i = 0; i < 100; ++i) log_info(std::string(1000, 'a' + i % 26));
  // Both files must stay within the limit, so the move has to happen before a line that would
  // exceed it. The 100 messages carry 100000 bytes, and the last one uses letter 99 % 26 = 21,
  // which is 'v'.
  EXPECT_LE(fs::file_size(log), kMaxLogFileBytes);
  const fs::path aside = log.string() + ".1";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_LE(fs::file_size(aside), kMaxLogFileBytes);
  EXPECT_TRUE(read_text(log).ends_with(std::string(1000, 'a' + 99 % 26) + "\n"));
  // Holds when no bit outside 0600 is set: the umask may take permissions away from the new file,
  // but none may be added.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600) & fs::status(log).permissions());
  fs::remove_all(dir);
}

TEST(RelayLog, OnlyTheNewestFilesOfEndedRelaysAreKept) {
  const fs::path dir = temp_dir();
  using namespace std::chrono_literals;
  auto make = [&](const std::string& id, int age_minutes) {
    const fs::path path = dir / (".\\log" + id + ".txt");
    std::ofstream(path) << id;
    // Set after the stream has closed, since writing the content would renew the time.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age_minutes * 1min);
    return path;
  };
  // A running relay's file is locked: it stays, however old.
  const fs::path running = make("running", 100);
  // The lock lasts while this descriptor is open, so it is closed after the pruning. flock locks
  // conflict between separate opens even within one process.
  const int held = ::open(running.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A higher number is newer: old0 is 50 minutes old, old13 is 37.
  for (int i = 0; i < 14; ++i) make("old" + std::to_string(i), 50 - i);
  std::ofstream(dir / ".\\logold0.txt.1") << "aside";
  std::ofstream(dir / "other.txt") << "not a relay log";
  const fs::path own = make("own", 0);

  prune_relay_logs(dir.string(), own.filename().string(), 10);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The 10 kept include the own and the locked file, which leaves 8 places for old6 to old13. old0
  // to old5 go, and the moved-aside file of old0 goes with it. The order is that of strings, so
  // old10 sorts before old6.
  std::vector<std::string> expected = {".\\logold10.txt",   ".\\logold11.txt", ".\\logold12.txt",
                                       ".\\logold13.txt",   ".\\logold6.txt",  ".\\logold7.txt",
                                       ".\\logold8.txt",    ".\\logold9.txt",  ".\\logown.txt",
                                       ".\\logrunning.txt", "other.txt"};
  EXPECT_EQ(left, expected);
  ::close(held);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tabrelay
