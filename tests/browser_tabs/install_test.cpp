/*
 * Runs the installer of the browsers' native messaging host against a home, data and program
 * folder made afresh under the temp folder. The fixture builds that tree, and run() performs one
 * installation and returns what it logged; the tests then compare those lines and the files left
 * behind. The last two tests run the watching variant on a thread of its own, create browser
 * folders under it and end it through a file descriptor. XDG_CONFIG_HOME is shared by the whole
 * process and redirects the installer, so it must be unset unless a test sets it.
 */
#include "bridge_host/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates missing parent folders, so putting a manifest also makes its browser's folder. The file
// is closed when the statement ends and can be read right after.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tree under root has home, data and bin, where the program and the relay to be installed lie
// side by side. The process id in the name keeps test processes running at the same time apart.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("tw-install-{}", ::getpid());
    fs::remove_all(root);
    home = root / "home";
    data = root / "data";
    program = root / "bin" / "tunewell";
    put(program, "app");
    put(root / "bin" / "tabrelay", "relay v1");
    fs::create_directories(home);
    // A value from the caller's environment would lead the installer to browser folders outside
    // the test's tree, and config() would look in the wrong place.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path config() { return home / ".config"; }
  // A browser may be a nested path, such as "BraveSoftware/Brave-Browser".
  fs::path manifest(const std::string& browser) {
    return config() / browser / "NativeMessagingHosts" / "so.orvane.bridge.json";
  }
  fs::path installed() { return data / "sidecar" / "tabrelay"; }

  std::vector<std::string> run() { return run_with(program); }
  // Takes a result rather than a path so that a test can also pass the error of a program that
  // could not find itself. Tests compare the returned list as a whole, so lines of other log
  // targets are left out.
  std::vector<std::string> run_with(const tw::Result<fs::path>& executable) {
    tw::log::Capture capture;
    install_native_host_at(home, data, executable);
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      if (line.target == "tunewell_lib::bridge_host::mac") lines.push_back(line.message);
    }
    return lines;
  }

  fs::path root, home, data, program;
};

// Firefox's folder does not count as a browser here. The relay is then removed and the executable
// made an error: both must stay silent, so the search for browsers has to come before either is
// looked at.
TEST_F(Installer, NoBrowserMeansNothingAtAll) {
  fs::create_directories(config() / "firefox");
  EXPECT_TRUE(run().empty());
  EXPECT_FALSE(fs::exists(data / "sidecar"));
  fs::remove(root / "bin" / "tabrelay");
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(run_with(tw::Error{"no executable"}).empty());
}

TEST_F(Installer, RegistersEveryInstalledBrowser) {
  fs::create_directories(config() / "google-chrome");
  fs::create_directories(config() / "Comet");
  EXPECT_EQ(run(), std::vector<std::string>{
                       fmt::format("bridge host so.orvane.bridge: registered {} for 2 browser(s)",
                                   installed().string())});
  // Compared byte for byte, with key order, indentation and the missing final newline. The doubled
  // braces are fmt's way to write a single one.
  std::string expected = fmt::format(
      "{{\n"
      "  \"allowed_origins\": [\n"
      "    \"chrome-extension://{}/\"\n"
      "  ],\n"
      "  \"description\": \"Orvane browser bridge (Dravel, Solvik, Orvane Media Controller)\",\n"
      "  \"name\": \"so.orvane.bridge\",\n"
      "  \"path\": \"{}\",\n"
      "  \"type\": \"stdio\"\n"
      "}}",
      companion_extension_id(), installed().string());
  EXPECT_EQ(slurp(manifest("google-chrome")), expected);
  EXPECT_EQ(slurp(manifest("Comet")), expected);
  EXPECT_FALSE(fs::exists(manifest("chromium")));
  EXPECT_EQ(
      slurp(data / "sidecar" / "bridge-config.json"),
      "{\n  \"appWs\": \"ws://127.0.0.1:17342\",\n  \"manifestName\": \"so.orvane.bridge\"\n}");
  EXPECT_EQ(slurp(installed()), "relay v1");
  // The bundled relay was written as a plain file without execute permission, so the installer has
  // to set the mode itself; copying it would not do.
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms(0755));
  // Nothing but the sidecar and its config: no temporary copy left.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "sidecar"), fs::directory_iterator()), 2);
  EXPECT_EQ(companion_extension_id().size(), 32u);
}

// The host, the manifest and the config are judged separately: the two stale files are rewritten
// although the host is current. The inode number tells whether the host is still the same file, as
// a new file renamed over it would bring another.
TEST_F(Installer, KeepsAnUpToDateHostAndReplacesAChangedOne) {
  fs::create_directories(config() / "chromium");
  run();
  struct stat first {};
  ::stat(installed().c_str(), &first);
  put(manifest("chromium"), "stale");
  put(data / "sidecar" / "bridge-config.json", "stale");
  run();
  struct stat second {};
  ::stat(installed().c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not touched
  EXPECT_NE(slurp(manifest("chromium")), "stale");
  EXPECT_NE(slurp(data / "sidecar" / "bridge-config.json"), "stale");

  // As long as the first version, so comparing sizes alone would not notice the change.
  put(root / "bin" / "tabrelay", "relay v2");
  run();
  EXPECT_EQ(slurp(installed()), "relay v2");
}

// Four browsers are present and one manifest belongs to a host that still exists elsewhere, so the
// log must count three.
TEST_F(Installer, ManifestsOfOtherInstallations) {
  for (auto b : {"google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser", "chromium"}) {
    fs::create_directories(config() / b);
  }
  put(root / "other" / "host", "x");
  // Another installation's host that exists: left alone.
  put(manifest("google-chrome"),
      fmt::format(R"({{"path":"{}"}})", (root / "other" / "host").string()));
  // Hosts that are gone, our own path spelled with a doubled separator,
  // and a manifest that is no JSON: rewritten.
  put(manifest("microsoft-edge"), fmt::format(R"({{"path":"{}"}})", (root / "gone").string()));
  // Differs from installed() as text but names the same file. Taken for another installation's
  // host it would be left alone, and the count would be two.
  std::string doubled = (data / "sidecar").string() + "//tabrelay";
  put(manifest("BraveSoftware/Brave-Browser"), fmt::format(R"({{"path":"{}"}})", doubled));
  // The byte 0xff cannot occur in UTF-8, so this fails as text as well as JSON.
  put(manifest("chromium"), "\xff not json");

  auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("for 3 browser(s)")) << lines[0];
  EXPECT_EQ(slurp(manifest("google-chrome")),
            fmt::format(R"({{"path":"{}"}})", (root / "other" / "host").string()));
  for (auto b : {"microsoft-edge", "BraveSoftware/Brave-Browser", "chromium"}) {
    EXPECT_NE(slurp(manifest(b)).find(installed().string()), std::string::npos) << b;
  }
}

// Three failures in turn, each met further along in the run: no executable path, no relay beside
// it, and a manifest folder that cannot be made. Each must leave exactly one line in the log.
TEST_F(Installer, FailuresAreLoggedAndStopTheRun) {
  fs::create_directories(config() / "google-chrome");
  fs::create_directories(config() / "chromium");
  auto logged = [](const std::string& text) {
    return std::vector<std::string>{"bridge host so.orvane.bridge: " + text};
  };
  EXPECT_EQ(run_with(tw::Error{"No such file or directory (os error 2)"}),
            logged("No such file or directory (os error 2)"));

  fs::remove(root / "bin" / "tabrelay");
  EXPECT_EQ(run(),
            logged(fmt::format("no sidecar bundled at {}", (root / "bin" / "tabrelay").string())));
  EXPECT_FALSE(fs::exists(data / "sidecar"));
  // Put back so that the next run gets past the relay and reaches the manifests.
  put(root / "bin" / "tabrelay", "relay v1");

  // The first manifest folder is a file: the manifest's path is named.
  put(config() / "google-chrome" / "NativeMessagingHosts", "a file");
  // Just the start of the line is compared, as the system's own error text follows. The last check
  // relies on google-chrome being handled before chromium.
  auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format("bridge host so.orvane.bridge: creating {}: ",
                                               manifest("google-chrome").string())))
      << lines[0];
  EXPECT_FALSE(fs::exists(manifest("chromium")));  // the loop stopped
}

// config() and manifest() still point below home, so the expected path is spelled out here.
TEST_F(Installer, BrowserFoldersFollowXdgConfigHome) {
  fs::path elsewhere = root / "xdg";
  fs::create_directories(elsewhere / "chromium");
  setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  run();
  EXPECT_TRUE(
      fs::exists(elsewhere / "chromium" / "NativeMessagingHosts" / "so.orvane.bridge.json"));
  unsetenv("XDG_CONFIG_HOME");
}

// Browsers used for the first time while the app runs: their folders
// appear later, the config folder and a vendor folder included.
TEST_F(Installer, BrowserFoldersThatAppearLaterAreRegistered) {
  // The watcher gets the read end; a byte written to the other end is its signal to stop.
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  // Set up before the thread starts, so that the watcher's first lines are caught too.
  tw::log::Capture capture;
  std::thread watcher([&] { install_and_watch_native_host_at(home, data, program, stop[0]); });
  // Polls for up to 500 times 10 ms, about 5 s, and returns as soon as the file is there.
  auto appears = [](const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(file);
  };
  // Gives the watcher time for its first pass, which finds a home without a config folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(data / "sidecar"));  // nothing to register yet

  // Makes the config folder and the browser's folder almost at once, so the second may exist
  // before the watcher has noticed the first.
  fs::create_directories(config() / "chromium");
  EXPECT_TRUE(appears(manifest("chromium")));
  // A vendor folder alone is no browser; the one made inside it afterwards is. The Firefox folder
  // in between must be passed over.
  fs::create_directories(config() / "BraveSoftware");
  fs::create_directories(config() / "firefox");
  fs::create_directories(config() / "BraveSoftware" / "Brave-Browser");
  EXPECT_TRUE(appears(manifest("BraveSoftware/Brave-Browser")));
  // A folder moved into place counts as well.
  fs::create_directories(root / "chrome-profile");
  fs::rename(root / "chrome-profile", config() / "google-chrome");
  EXPECT_TRUE(appears(manifest("google-chrome")));
  EXPECT_FALSE(fs::exists(config() / "firefox" / "NativeMessagingHosts"));

  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // Joined before the descriptors are closed and the log is checked, so the watcher no longer uses
  // either.
  watcher.join();
  ::close(stop[0]);
  ::close(stop[1]);
  EXPECT_TRUE(capture.contains(
      fmt::format("bridge host so.orvane.bridge: {} appeared", (config() / "chromium").string())));
  // Chromium, Brave and Chrome make three; Firefox is not counted.
  EXPECT_TRUE(capture.contains(fmt::format(
      "bridge host so.orvane.bridge: registered {} for 3 browser(s)", installed().string())));
}

// CPU time the thread `thread` has used so far.
std::chrono::nanoseconds cpu_time(std::thread& thread) {
  clockid_t clock;
  // Reads the clock of that one thread, which must not have been joined yet. A failure gives zero.
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return {};
  timespec used{};
  clock_gettime(clock, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The watch sleeps between changes: whatever appears in the folders it
// watches (a folder of another program, the config folder of a first
// start, a browser's own folder) wakes it once, not for good. Asked to
// stop, it ends at once.
TEST_F(Installer, TheWatchSleepsBetweenChangesAndEndsWhenStopped) {
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"another program's folder in the config folder",
       [&] {
         fs::create_directories(config());
         fs::create_directories(config() / "someapp");
       }},
      {"a first start: the config folder made, with the app's own inside",
       [&] { fs::create_directories(config() / "com.orvane.tunewell"); }},
      {"a browser's folder", [&] { fs::create_directories(config() / "chromium"); }},
  };
  // Each case starts a new watcher on a cleared config folder. The browser's case comes last, so
  // its manifest is still there for the check after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    // The first case needs the config folder in place before the watcher starts, while the others
    // have it appear. The choice hangs on the start of the case's name, so rewording that name
    // changes the setup.
    if (std::string_view(c.name).starts_with("another")) fs::create_directories(config());
    tw::StopSignal stop;
    std::thread watcher([&] { install_and_watch_native_host_at(home, data, program, stop.fd()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.change();
    // Whatever it does about the change is done well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Measured over one second after things have settled: a loop that spins would use close to
    // 1000 ms, against the 20 ms allowed.
    const auto before = cpu_time(watcher);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto used = cpu_time(watcher) - before;
    // 2 % of a core.
    EXPECT_LE(used, std::chrono::milliseconds(20))
        << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
    const auto stopping = std::chrono::steady_clock::now();
    stop.stop();
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
  }
  // Shows that the watcher acted on the last change and was not merely idle.
  EXPECT_TRUE(fs::exists(manifest("chromium")));
}

}  // namespace
}  // namespace tunewell
