/*
 * Checks that starting at login is governed by a desktop entry file, and that a registry shares
 * panels by label. The autostart tests run in a fixture that points HOME at a temporary directory;
 * facility() must be called after SetUp, because the folder is worked out from the environment at
 * that moment. Those tests then compare enable, disable and is_enabled with what is on disk. The
 * last two need no fixture: one runs a table of Exec arguments, the other counts destroyed panels
 * to follow their ownership.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"
#include "shell/panel.hpp"

namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    // XDG_CONFIG_HOME takes precedence over HOME, so an inherited value would lead the tests out
    // of the temporary directory.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  tw::shell::Autostart facility(std::string program = "/opt/Orvane/bin/tunewell") {
    return tw::shell::Autostart(tw::shell::user_autostart_folder(), "com.orvane.tunewell",
                                "Orvane Media Controller", program);
  }
  tw::test::TempDir dir_{"tw-autostart"};
  fs::path home_;
  std::string old_home_;
};

TEST_F(AutostartTest, RegisteredExactlyWhenTheEntryExists) {
  auto autostart = facility();
  EXPECT_EQ(autostart.entry_path(), home_ / ".config/autostart/com.orvane.tunewell.desktop");
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable().ok());  // nothing to remove is fine
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  const std::string text = tw::test::read_text(autostart.entry_path());
  // The whole text is compared, so a change in key order, spacing or the final newline fails here
  // too.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Orvane Media Controller\n"
            "TryExec=/opt/Orvane/bin/tunewell\nExec=/opt/Orvane/bin/"
            "tunewell\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable().ok());  // written anew
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST_F(AutostartTest, XdgConfigHomeWins) {
  setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  EXPECT_EQ(tw::shell::user_autostart_folder(), home_ / "cfg/autostart");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(tw::shell::user_autostart_folder(), home_ / ".config/autostart");
}

TEST_F(AutostartTest, UnwritableFolderIsAnErrorAndLeavesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(home_ / ".config/autostart");
  // Without the write bit the folder can still be read and entered, but creating a file in it
  // fails with EACCES, which is error 13 on Linux.
  fs::permissions(home_ / ".config/autostart", fs::perms::owner_read | fs::perms::owner_exec);
  auto autostart = facility();
  auto result = autostart.enable();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("Permission denied (os error 13)"), std::string::npos);
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST_F(AutostartTest, FolderInTheWayIsAnError) {
  std::ofstream(home_ / ".config");  // a file where the folder should be
  auto autostart = facility();
  EXPECT_FALSE(autostart.enable().ok());
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST(DesktopExec, QuotesWhatTheExecKeyReserves) {
  struct {
    const char* arg;
    // The expected values are raw literals, so both backslashes are really in the output. Inside
    // quotes the Exec key needs \$ for a dollar sign, and the backslash itself is escaped once
    // more as part of a desktop entry string. A percent sign is doubled because a single one
    // starts a field code.
    const char* exec;
  } cases[] = {
      {"/usr/bin/tunewell", "/usr/bin/tunewell"},
      {"/home/a b/tunewell", R"("/home/a b/tunewell")"},
      {"/x/100%", "/x/100%%"},
      {"/x/$HOME", R"("/x/\\$HOME")"},
      {"/x/\"q\"", R"("/x/\\"q\\"")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::shell::desktop_exec_arg(c.arg), c.exec) << c.arg;
}

struct NamedPanel : tw::shell::Panel {
  explicit NamedPanel(std::string name, int* drops) : name_(std::move(name)), drops_(drops) {}
  // The counter belongs to the test and must outlive the panels, so it is declared before the
  // registry that holds them.
  ~NamedPanel() override { ++*drops_; }
  const std::string& label() const override { return name_; }
  std::string name_;
  int* drops_;
};

TEST(PanelRegistry, KeepsOnePanelPerLabelAndDropsTheReplaced) {
  int drops = 0;
  tw::shell::PanelRegistry registry;
  registry.insert(std::make_shared<NamedPanel>("mixer", &drops));
  auto first = registry.get("mixer");
  registry.insert(std::make_shared<NamedPanel>("mixer", &drops));
  EXPECT_EQ(drops, 0);  // still held by `first`
  first.reset();
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(registry.get("main"), nullptr);
  // The registry gives up its reference here and the returned one ends with this statement, so the
  // second panel is already destroyed when the counter is read next.
  EXPECT_NE(registry.remove("mixer"), nullptr);
  EXPECT_EQ(drops, 2);
  EXPECT_EQ(registry.get("mixer"), nullptr);
}

}  // namespace
