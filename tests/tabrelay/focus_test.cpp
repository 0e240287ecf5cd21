/*
 * Checks how a focus request is decoded from JSON, turned into an AppleScript and run through
 * osascript. The first tests are pure and compare names, scripts and error texts; the later ones
 * put a shell script called osascript first on PATH and let focus_window start it. PATH belongs to
 * the whole process, so the fixture saves it before a test and restores it afterwards.
 */
#include "focus.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/temp_dir.hpp"

namespace tabrelay {
namespace {

const std::string kChromeWindowScript =
    "\n"
    "                tell application \"Google Chrome\"\n"
    "                    activate\n"
    "                    repeat with w in windows\n"
    "                        if title of w contains \"Song \\\"A\\\" \\\\ B\" then\n"
    "                            set index of w to 1\n"
    "                            exit repeat\n"
    "                        end if\n"
    "                    end repeat\n"
    "                end tell\n"
    "                ";

TEST(Focus, ScriptForEachBrowser) {
  struct Case {
    std::optional<std::string> browser, title;
    std::string application, script;
  };
  // A missing browser means Google Chrome, and case does not matter in known names (FIREFOX,
  // safari). An unknown name is used as given, escaped in the script but not in the application
  // field. Edge, Chromium and Firefox are just activated although a title is present.
  const std::vector<Case> cases = {
      {std::nullopt, "Song \"A\" \\ B", "Google Chrome", kChromeWindowScript},
      {"Microsoft Edge", "x", "Microsoft Edge", "tell application \"Microsoft Edge\" to activate"},
      {"msedge", "x", "Microsoft Edge", "tell application \"Microsoft Edge\" to activate"},
      {"Chromium", "x", "Chromium", "tell application \"Chromium\" to activate"},
      {"Opera", std::nullopt, "Opera", "tell application \"Opera\" to activate"},
      {"Brave", std::nullopt, "Brave Browser", "tell application \"Brave Browser\" to activate"},
      {"FIREFOX", "x", "Firefox", "tell application \"Firefox\" to activate"},
      {"safari", std::nullopt, "Safari", "tell application \"Safari\" to activate"},
      {"My \"Browser\"", std::nullopt, "My \"Browser\"",
       "tell application \"My \\\"Browser\\\"\" to activate"},
  };
  for (const auto& c : cases) {
    FocusScript focus = focus_script({std::nullopt, c.browser, c.title});
    EXPECT_EQ(focus.application, c.application);
    EXPECT_EQ(focus.script, c.script);
  }
  // Brave with a title and Chrome with an empty title take the window script.
  FocusScript brave = focus_script({std::nullopt, "brave", "t"});
  // The newline after the name tells the window script from the one-line form, where " to
  // activate" follows on the same line.
  EXPECT_NE(brave.script.find("tell application \"Brave Browser\"\n"), std::string::npos);
  EXPECT_NE(brave.script.find("contains \"t\" then"), std::string::npos);
  FocusScript empty = focus_script({std::nullopt, "chrome", ""});
  EXPECT_NE(empty.script.find("if title of w contains \"\" then"), std::string::npos);
}

TEST(Focus, PayloadReading) {
  struct Case {
    std::string json;
    bool ok;
    std::string text;  // the payload as logged, or the error ("" when any will do)
  };
  // Null reads as absent and unknown keys are skipped. An array is read by position as hwnd,
  // browser, title and must have three elements, so two fail even though the last could have been
  // absent.
  const std::vector<Case> cases = {
      {R"({"hwnd":5,"browser":"brave","title":"t","extra":[1]})", true,
       R"(FocusWindowPayload { hwnd: 5, browser: "brave", title: "t" })"},
      {R"({"hwnd":null})", true,
       "FocusWindowPayload { hwnd: absent, browser: absent, title: absent }"},
      {R"([null,"brave","t"])", true,
       R"(FocusWindowPayload { hwnd: absent, browser: "brave", title: "t" })"},
      {R"({"hwnd":1.5})", false, ""},
      {R"({"browser":7})", false, ""},
      {R"({"title":"a","title":"b"})", false, "duplicate field `title`"},
      {R"([null,"brave"])", false,
       "invalid length 2, expected struct FocusWindowPayload with 3 elements"},
  };
  for (const auto& c : cases) {
    auto value = tw::json::parse(c.json);
    // Parsing has to succeed for the bad payloads too, including the one with two titles: the
    // repeated key is reported by from_value, not by the parser.
    ASSERT_TRUE(value.ok()) << c.json;
    auto payload = tw::json::from_value<FocusWindowPayload>(*value);
    ASSERT_EQ(payload.ok(), c.ok) << c.json;
    const std::string shown = payload.ok() ? describe(*payload) : payload.error();
    if (!c.text.empty()) {
      EXPECT_EQ(shown, c.text);
    }
  }
  auto text = tw::json::parse(R"("chrome")");
  auto wrong = tw::json::from_value<FocusWindowPayload>(*text);
  EXPECT_NE(wrong.error().find("expected struct FocusWindowPayload"), std::string::npos);
}

// A fake osascript on PATH that records its arguments, one per line
// separated by NUL bytes, and fails when asked to.
class FakeOsascript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // Copied into a string because later setenv calls may invalidate the pointer that getenv
    // returns.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void install(const std::string& body) {
    auto path = dir_ / "osascript";
    // The temporary stream is closed at the end of this statement, so the program is complete
    // before it is made executable and run. The old PATH stays behind the new directory, which
    // lets the script still find tools such as cat.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  std::string recorded() {
    std::ifstream in(dir_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  tw::test::TempDir temp_{"tabrelay-focus"};
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(FakeOsascript, RunsTheScriptWithTwoArguments) {
  // The shell reuses the printf format for each argument, so the file holds the argument count and
  // then the arguments, each ended by a NUL. cat drains standard input, and the echoed line must
  // not disturb the result.
  install("printf '%s\\0' \"$#\" \"$@\" > \"" + (dir_ / "args").string() +
          "\"\ncat >/dev/null\necho ignored output\n");
  auto done = focus_window({42, std::nullopt, "Song \"A\" \\ B"});
  ASSERT_TRUE(done.ok()) << done.error();
  // The first five bytes are "2", NUL, "-e", NUL; the length is given because a plain literal
  // would stop at the first NUL. The hwnd of 42 leaves no trace in the arguments.
  EXPECT_EQ(recorded(), std::string("2\0-e\0", 5) + kChromeWindowScript + std::string(1, '\0'));
}

TEST_F(FakeOsascript, FailureCarriesStandardError) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as the replacement
  // character EF BF BD.
  install("printf 'no such app\\n\\377' >&2\nexit 3\n");
  auto done = focus_window({std::nullopt, "Safari", std::nullopt});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "osascript failed: no such app\n\xEF\xBF\xBD");
}

TEST_F(FakeOsascript, MissingProgramIsTheSystemError) {
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds just the empty temporary directory, so no osascript is found even on a machine
  // that has one.
  auto done = focus_window({std::nullopt, "Safari", std::nullopt});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tabrelay
