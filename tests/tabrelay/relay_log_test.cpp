#include "relay_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const fs::path log = dir / ".\\logabc-1.txt";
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
  for (const char* name : {"existing.txt", "link.txt", "dangling.txt"}) {
    EXPECT_FALSE(install_relay_log((dir / name).string())) << name;
  }
  EXPECT_EQ(read_text(existing), "kept");
  EXPECT_EQ(read_text(target), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
}

}  // namespace
}  // namespace tabrelay
