/*
 * Checks how the XDG variables turn into folders: which values count, what replaces those that do
 * not, and when a runtime folder is refused. Each test sets the variables through Env, calls the
 * function under test, and has the old values put back at the end of the scope. The environment
 * belongs to the whole process, so these tests must not run beside threads that read or change it.
 * The runtime folder cases also build real folders, each in a temporary directory of its own.
 */
#include "support/xdg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Sets (or, with none, removes) environment variables for one scope.
class Env {
 public:
  explicit Env(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string at once, since the pointer from getenv may not survive the change
      // that follows. A variable that was not set is remembered as nullopt, so that the destructor
      // removes it again.
      before_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  // Puts back only the names given to the constructor. Nested objects work because the inner one
  // is destroyed first.
  ~Env() {
    for (const auto& [name, value] : before_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> before_;
};

TEST(Xdg, RelativeOrEmptyValuesFallBackToTheHomeFolder) {
  struct Case {
    std::optional<std::string> value;
    std::string config, data;
  } cases[] = {
      {std::nullopt, "/h/.config", "/h/.local/share"},
      {"", "/h/.config", "/h/.local/share"},
      {"relative", "/h/.config", "/h/.local/share"},
      {"./x", "/h/.config", "/h/.local/share"},
      {"/abs", "/abs", "/abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Made anew in each round, so one case's values are undone before the next. With HOME fixed at
    // /h, the expected fallbacks do not depend on the account running the test.
    Env env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", c.value}, {"XDG_DATA_HOME", c.value}});
    EXPECT_EQ(tw::xdg::config_home(), fs::path(c.config));
    EXPECT_EQ(tw::xdg::data_home(), fs::path(c.data));
  }
  // Without HOME, the account's home folder.
  Env env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "rel"}});
  ASSERT_TRUE(tw::xdg::config_home());
  // The account's folder differs between machines, so only its being absolute can be checked.
  EXPECT_TRUE(tw::xdg::config_home()->is_absolute());
}

TEST(Xdg, DataDirsKeepOnlyAbsoluteEntries) {
  // Used when the variable is unset or empty, and also when none of its entries is absolute, as
  // with "rel:other".
  const std::vector<fs::path> defaults{"/usr/local/share", "/usr/share"};
  struct Case {
    std::optional<std::string> value;
    std::vector<fs::path> dirs;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"rel:other", defaults},
      {"rel:/a::/b", {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Env env({{"XDG_DATA_DIRS", c.value}});
    // Order is kept: "rel:/a::/b" splits into "rel", "/a", an empty entry and "/b", and the two
    // absolute ones remain.
    EXPECT_EQ(tw::xdg::data_dirs(), c.dirs);
  }
}

TEST(Xdg, RelativeVariablesAreDroppedFromTheEnvironment) {
  Env env({{"XDG_CONFIG_HOME", "relative"},
           {"XDG_DATA_HOME", "/data"},
           {"XDG_CACHE_HOME", ""},
           {"XDG_RUNTIME_DIR", "run"},
           {"XDG_DATA_DIRS", "a:/b:c:/d"},
           {"XDG_CONFIG_DIRS", "only:relative"}});
  // This changes the real environment. Every variable checked below is also named in env, so its
  // destructor undoes the removals.
  tw::xdg::drop_relative_variables();
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), "/data");
  EXPECT_EQ(std::getenv("XDG_CACHE_HOME"), nullptr);
  EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  // A list loses only its relative entries: "a:/b:c:/d" becomes "/b:/d". One with no absolute
  // entry is removed altogether, as the last check shows.
  EXPECT_STREQ(std::getenv("XDG_DATA_DIRS"), "/b:/d");
  EXPECT_EQ(std::getenv("XDG_CONFIG_DIRS"), nullptr);
}

// $XDG_RUNTIME_DIR serves when it is an absolute folder of ours, closed to
// others; in every other case a folder of our own in $TMPDIR, which must be
// a folder of ours with mode 0700 or is refused.
TEST(Xdg, RuntimeFolderFallsBackToAPrivateFolderOfOurOwn) {
  // Only root can give a folder to another user, so the cases that need this are skipped for
  // everyone else.
  const bool root = ::getuid() == 0;
  // The name the fallback must have, for example ovn-runtime-1000 for uid 1000.
  const std::string own = "ovn-runtime-" + std::to_string(::getuid());
  struct Case {
    std::string name;
    // Makes "run" (what XDG_RUNTIME_DIR names) or the fallback in `dir`.
    std::function<void(const fs::path& dir)> make;
    std::optional<std::string> variable;  // "{dir}" is replaced
    std::string reason;                   // empty: the variable's folder serves
    std::string error;                    // the fallback is refused
    bool needs_root = false;
  } cases[] = {
      {"private folder",
       [](const fs::path& d) {
         // The mode is set in a second step because the one create_directory gives depends on the
         // umask.
         fs::create_directory(d / "run");
         ::chmod((d / "run").c_str(), 0700);
       },
       "{dir}/run", "", ""},
      {"unset", [](const fs::path&) {}, std::nullopt, "XDG_RUNTIME_DIR is not set", ""},
      {"relative", [](const fs::path&) {}, "run", "XDG_RUNTIME_DIR run is not an absolute path",
       ""},
      {"missing", [](const fs::path&) {}, "{dir}/run",
       "XDG_RUNTIME_DIR {dir}/run: No such file or directory (os error 2)", ""},
      {"a file", [](const fs::path& d) { tw::test::write_text(d / "run", "x"); }, "{dir}/run",
       "XDG_RUNTIME_DIR {dir}/run is not a folder", ""},
      {"open to others",
       [](const fs::path& d) {
         fs::create_directory(d / "run");
         ::chmod((d / "run").c_str(), 0755);
       },
       "{dir}/run", "XDG_RUNTIME_DIR {dir}/run is open to other users", ""},
      {"another user's",
       [](const fs::path& d) {
         fs::create_directory(d / "run");
         ::chmod((d / "run").c_str(), 0700);
         (void)!::chown((d / "run").c_str(), 65534, 65534);
       },
       "{dir}/run", "XDG_RUNTIME_DIR {dir}/run belongs to another user", "", true},
      {"fallback open to others",
       [&](const fs::path& d) {
         fs::create_directory(d / own);
         ::chmod((d / own).c_str(), 0755);
       },
       std::nullopt, "XDG_RUNTIME_DIR is not set", "{dir}/" + own + " has mode 755, not 700"},
      {"fallback a link",
       [&](const fs::path& d) {
         // The target is a private folder of our own with the right mode, so the link itself is
         // the only ground for refusal. A check that followed the link would accept it.
         fs::create_directory(d / "elsewhere");
         ::chmod((d / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(d / "elsewhere", d / own);
       },
       std::nullopt, "XDG_RUNTIME_DIR is not set", "{dir}/" + own + " is not a folder"},
      {"fallback another user's",
       [&](const fs::path& d) {
         fs::create_directory(d / own);
         ::chmod((d / own).c_str(), 0700);
         (void)!::chown((d / own).c_str(), 65534, 65534);
       },
       std::nullopt, "XDG_RUNTIME_DIR is not set", "{dir}/" + own + " belongs to another user",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A fresh directory for each case, so that a folder made by one case cannot serve as the
    // fallback of the next.
    tw::test::TempDir dir("tw-xdg");
    auto with_dir = [&](std::string text) {
      // Replaces every marker, searching from the start each time. This ends because the
      // directory's path does not contain the marker itself.
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, dir.path().string());
      return text;
    };
    // The folders must be in place before runtime_folder looks at them below, and TMPDIR must
    // point here so that the fallback is sought in this directory.
    c.make(dir.path());
    Env env(
        {{"TMPDIR", dir.path().string()},
         {"XDG_RUNTIME_DIR", c.variable ? std::optional(with_dir(*c.variable)) : std::nullopt}});
    auto folder = tw::xdg::runtime_folder();
    if (!c.error.empty()) {
      ASSERT_FALSE(folder);
      // When both folders fail, the message gives both grounds, for example "XDG_RUNTIME_DIR is
      // not set, and", followed by the fallback's path and "has mode 755, not 700".
      EXPECT_EQ(folder.error(), with_dir(c.reason) + ", and " + with_dir(c.error));
      continue;
    }
    ASSERT_TRUE(folder) << folder.error();
    // Empty when the variable's own folder is used; otherwise it says why that folder was passed
    // over.
    EXPECT_EQ(folder->fallback_reason, with_dir(c.reason));
    if (c.reason.empty()) {
      EXPECT_EQ(folder->path, dir.path() / "run");
      continue;
    }
    // None of the cases that get here made this folder beforehand, so runtime_folder created it,
    // and the checks below apply to its work.
    EXPECT_EQ(folder->path, dir.path() / own);
    struct stat info {};
    // lstat does not follow links, so a link to a folder would fail the next check.
    ASSERT_EQ(::lstat(folder->path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type, so none of those extra bits may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
  }
}

}  // namespace
