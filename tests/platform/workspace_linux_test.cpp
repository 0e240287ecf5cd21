/*
 * Checks how running processes on Linux are tied to desktop entries and icons, mostly with files
 * built in temporary folders. The first tests take the steps singly: scanning .desktop files,
 * getting the program out of an Exec line, matching a process or window class to an entry, and
 * reading a process folder. The LinuxWorkspace tests then use the class as a whole, from this
 * process's own pid to a scaled icon. They pass ":none" as the display, so they need no X server.
 */
#include "platform/linux/workspace_linux.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "engine/artwork.hpp"
#include "support/image.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;
using linux_workspace::DesktopEntry;
using linux_workspace::ProcessInfo;

using tw::test::TempDir;

// The extra text goes straight after the Exec line, so it must consist of whole lines, each with
// its own newline.
std::string entry(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

TEST(DesktopEntries, FirstFolderWinsAndHiddenMasks) {
  TempDir home, system;
  home.write("applications/org.example.Player.desktop",
             entry("Player (mine)", "player %U", "Icon=player\n"));
  // Needs neither Name nor Exec: its only job is to mask the system file with the same id, so
  // "gone" must not show up at all.
  home.write("applications/gone.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  system.write("applications/org.example.Player.desktop", entry("Player", "player"));
  system.write("applications/gone.desktop", entry("Gone", "gone"));
  // Covers three rules at once: the subfolder becomes part of the id, giving kde-editor; env and
  // its assignment are skipped to find the program; and a NoDisplay entry is kept with its flag
  // set, not dropped.
  system.write("applications/kde/editor.desktop",
               entry("Editor", "env LANG=C /opt/ed/bin/editor --new %F",
                     "NoDisplay=true\nStartupWMClass=EdWin\nName[de]=Bearbeiter\n"));
  system.write("applications/link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
  system.write("applications/notes.txt", "x");

  // The order of the folders is their precedence, so the home copy of org.example.Player wins over
  // the system one.
  auto entries = linux_workspace::scan_desktop_entries({home.path(), system.path()});
  // Seven files leave two entries: the masked pair, the overridden system copy, the Link entry and
  // the text file give none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "kde-editor");
  EXPECT_EQ(entries[0].executable, "editor");
  EXPECT_EQ(entries[0].wm_class, "EdWin");
  EXPECT_TRUE(entries[0].no_display);
  EXPECT_EQ(entries[1].id, "org.example.Player");
  EXPECT_EQ(entries[1].name, "Player (mine)");
  EXPECT_EQ(entries[1].icon, "player");
}

TEST(DesktopEntries, ExecPrograms) {
  EXPECT_EQ(linux_workspace::exec_program("/usr/bin/mpv --player-operation-mode=pseudo-gui -- %U"),
            "mpv");
  // -u takes X as its argument and A=1 is an assignment, so the program is the quoted path. The
  // quotes keep its space from splitting it, and its last part is "app".
  EXPECT_EQ(linux_workspace::exec_program("env -u X A=1 \"/opt/My App/app\" %f"), "app");
  // An unclosed quote gives an empty name, not the part read so far.
  EXPECT_EQ(linux_workspace::exec_program("\"unclosed"), "");
  EXPECT_EQ(linux_workspace::exec_program(""), "");
}

TEST(Processes, MatchedByProgramThenCommThenId) {
  std::vector<DesktopEntry> entries = {
      {"chromium", "Chromium", "chromium", "chromium", "", false},
      {"org.example.Quod", "Quod", "quod", "quod", "", false},
      {"org.example.Quod-helper", "Quod helper", "quod", std::nullopt, "", true},
      {"averylongprogramname", "Long", "averylongprogramname", std::nullopt, "", false},
      {"mpv", "mpv Media Player", "", "mpv", "", false},
  };
  // Values are exe, argv0, argv1 and comm. For the python3 case the interpreter matches nothing,
  // so the script name quod decides, and of the two entries for quod the visible one is expected.
  // Linux cuts comm to 15 characters, so "averylongprogra" has to find averylongprogramname.
  struct Case {
    ProcessInfo process;
    // Null means that no entry may match, as for a shell that has no desktop entry.
    const char* id;
  } cases[] = {
      {{"chromium", "chromium", "--type=renderer", "chromium"}, "chromium"},
      {{"python3.11", "python3", "quod", "quod"}, "org.example.Quod"},
      {{"", "", "", "averylongprogra"}, "averylongprogramname"},
      {{"mpv", "mpv", "file.wav", "mpv"}, "mpv"},
      {{"bash", "bash", "-c", "bash"}, nullptr},
      {{"unknown", "unknown", "", "unknown"}, nullptr},
  };
  for (const auto& c : cases) {
    const DesktopEntry* e = linux_workspace::match_process(entries, c.process);
    if (!c.id) {
      EXPECT_EQ(e, nullptr) << c.process.exe;
    } else {
      ASSERT_NE(e, nullptr) << c.process.exe;
      EXPECT_EQ(e->id, c.id);
    }
  }
  EXPECT_EQ(linux_workspace::match_window_class(entries, "chromium", "Chromium")->id, "chromium");
  EXPECT_EQ(linux_workspace::match_window_class(entries, "x", "y"), nullptr);
}

TEST(Processes, ReadFromProc) {
  TempDir proc;
  // The length is given because the arguments are separated by NUL bytes and a plain C string
  // would end at the first. The count is 17 + 14 + 4 = 35, with each closing NUL included.
  proc.write("812/cmdline", std::string("/usr/bin/python3\0/usr/bin/quod\0--x\0", 35));
  proc.write("812/comm", "quod\n");
  // Linux adds " (deleted)" to this link when the running binary has been removed or replaced, as
  // in an upgrade. The target does not exist, so the name must come from the link's text, without
  // the suffix.
  fs::create_symlink("/usr/bin/python3.11 (deleted)", proc.path() / "812/exe");
  auto info = linux_workspace::read_process(proc.path(), 812);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exe, "python3.11");
  EXPECT_EQ(info->argv0, "python3");
  EXPECT_EQ(info->argv1, "quod");
  EXPECT_EQ(info->comm, "quod");
  // There is no folder for 813, and 0 is not a process that can be looked up; both give an empty
  // result.
  EXPECT_FALSE(linux_workspace::read_process(proc.path(), 813));
  EXPECT_FALSE(linux_workspace::read_process(proc.path(), 0));
}

TEST(LinuxWorkspace, RunningApplicationsAndIcons) {
  TempDir data, icons;
  // The program in Exec must stay the name of this test's own binary, because the entry is found
  // by matching the running process. Renaming the binary without changing this line breaks the
  // test.
  data.write("applications/org.example.Tests.desktop",
             entry("Example Tests", "/usr/bin/platform_workspace_test", "Icon=tw-test-icon\n"));
  Image red{20, 10, Image::Layout::Rgba, Image::Sample::U8, std::vector<uint8_t>(20 * 10 * 4, 0)};
  // Sets red and alpha in each 4-byte pixel and leaves green and blue at 0, which makes the image
  // opaque red.
  for (std::size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = red.pixels[i + 3] = 255;
  auto png = tw::encode_png(red);
  ASSERT_TRUE(png);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the workspace looks for it.
  std::ofstream(icons.path() / "tw-test-icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  // The process folder is the real /proc, since the lookup is for this very process; the entries
  // and icons come only from the temporary folders.
  LinuxWorkspace workspace({"/proc", {data.path()}, {icons.path()}, ":none"});
  auto app = workspace.running_application(getpid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "org.example.Tests");
  EXPECT_EQ(app->localized_name, "Example Tests");
  EXPECT_TRUE(app->regular);
  EXPECT_FALSE(workspace.running_application(-1));

  auto icon = workspace.app_icon(*app, 48);
  ASSERT_TRUE(icon);
  // The 20 by 10 source is scaled by 48 / 20 = 2.4, which gives 48 by 24.
  EXPECT_EQ(icon->width, 48u);  // the larger side, aspect kept
  EXPECT_EQ(icon->height, 24u);
  EXPECT_EQ(icon->layout, Image::Layout::Rgba);
  EXPECT_TRUE(app_icon_data_url(workspace, *app));

  RunningApp by_path = *app;
  // An icon may also be a full path, which names the file itself instead of a theme icon. At 64
  // the scale is 3.2, so the result is 64 by 32.
  by_path.icon = (icons.path() / "tw-test-icon.png").string();
  auto from_file = workspace.app_icon(by_path, 64);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->width, 64u);  // the larger side
  EXPECT_EQ(from_file->height, 32u);

  // An unknown name gives no icon at all, not a substitute.
  by_path.icon = "tw-no-such-icon";
  EXPECT_FALSE(workspace.app_icon(by_path, 48));
  // No display: no frontmost app.
  EXPECT_FALSE(workspace.frontmost_bundle_id());
}

// A themed icon comes from a bitmap at least as large as asked for, and
// from the SVG only where the bitmaps are smaller or missing.
TEST(LinuxWorkspace, ThemedIconsPreferALargeEnoughBitmapToTheSvg) {
  struct Case {
    std::vector<int> bitmaps;  // sizes of the red PNGs beside the blue SVG
    bool red;
  };
  // The request below is for 48. A 64 bitmap is large enough, also when a 16 one lies beside it,
  // so the result is red. With only 16, or no bitmap, the blue SVG is used.
  const Case cases[] = {{{64}, true}, {{16, 64}, true}, {{16}, false}, {{}, false}};
  for (const Case& c : cases) {
    TempDir icons;
    icons.write("hicolor/scalable/apps/tw-test-glyph.svg",
                "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
                "<rect width='8' height='8' fill='#0000ff'/></svg>");
    for (int size : c.bitmaps) {
      Image red{static_cast<uint32_t>(size), static_cast<uint32_t>(size), Image::Layout::Rgba,
                Image::Sample::U8, std::vector<uint8_t>(size * size * 4, 0)};
      for (std::size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = red.pixels[i + 3] = 255;
      auto png = tw::encode_png(red);
      ASSERT_TRUE(png);
      const fs::path file = fmt::format("hicolor/{0}x{0}/apps/tw-test-glyph.png", size);
      icons.write(file, std::string(png->begin(), png->end()));
    }
    LinuxWorkspace workspace({"/proc", {}, {icons.path()}, ":none"});
    RunningApp app;
    app.icon = "tw-test-glyph";
    auto icon = workspace.app_icon(app, 48);
    ASSERT_TRUE(icon) << c.bitmaps.size();
    EXPECT_EQ(icon->width, 48u);
    // Byte offset of row 24, column 24 in a 48 pixel wide RGBA image: (24 * 48 + 24) * 4 = 4704.
    // The centre is away from any edge effects of scaling.
    const std::size_t centre = (24 * 48 + 24) * 4;
    // Red at 255 with blue at 0 means the bitmap was used; the SVG's blue makes the left side
    // false, which must agree with c.red.
    EXPECT_EQ(icon->pixels[centre] == 255 && icon->pixels[centre + 2] == 0, c.red)
        << "bitmaps: " << c.bitmaps.size();
  }
}

}  // namespace
}  // namespace tunewell
