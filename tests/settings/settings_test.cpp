/*
 * Checks the settings record on its whole way from JSON text through parsing and clamping to the
 * file on disk and the running app's state. The parse and clamp tests are tables of input and
 * expected result, while the others work in a temporary folder and look at the files, links and
 * log lines left behind. Tests of applying settings go through an AppState, whose live record, key
 * flags and menu item must change together after a save and stay untouched when the save is
 * refused. Several tests first run the start-up step, because it is what keeps an unusable file
 * before a later save replaces it. One test forks a process that saves in a loop and kills it, to
 * show that a reader finds a whole record.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "app_state.hpp"
#include "common/records.hpp"
#include "common/temp_dir.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;

using tw::test::read_text;
using tw::test::write_text;

// The file the defaults make, as the front end's tests read it too.
std::string default_file() {
  return tw::test::example_record_text("settings");
}

class TempDir : public tw::test::TempDir {
 public:
  TempDir() : tw::test::TempDir("tw-settings") {}
};

// Two writers are pinned here: the laid-out text of the file and the compact JSON value. In both
// an unset optional is written as null and not left out, so changing a default, a key or the field
// order breaks this test.
TEST(Settings, DefaultsWriteTheFileByteForByte) {
  EXPECT_EQ(settings_file_text(Settings{}), default_file());
  EXPECT_EQ(
      tw::json::write(tw::json::to_value(Settings{})),
      R"({"enabled":true,"backSeconds":15,"forwardSeconds":30,"holdMs":600,)"
      R"("rules":[{"app":"Spotify","mode":"track","backSeconds":null,"forwardSeconds":null}],)"
      R"("volumeKeys":"system","volumeStep":5})");
  // An empty list stays on one line as [] in the laid-out text.
  Settings empty_rules;
  empty_rules.rules.clear();
  EXPECT_NE(settings_file_text(empty_rules).find("\"rules\": [],\n"), std::string::npos);
}

// Fields that are left out take their defaults and unknown keys are skipped. An enum may be a
// string or an object with one null member, and a record may be an array in field order. [false,
// 10] therefore sets enabled and backSeconds and leaves the rest at the defaults.
TEST(Settings, AcceptedInputs) {
  Settings only_disabled;
  only_disabled.enabled = false;
  Settings no_rules;
  no_rules.rules.clear();
  Settings seek_rule;
  seek_rule.rules = {AppRule{"VLC", RuleMode::Seek, std::nullopt, 45}};
  Settings array_form;
  array_form.enabled = false;
  array_form.back_seconds = 10;
  Settings playing_app;
  playing_app.volume_keys = VolumeKeysMode::PlayingApp;
  Settings rule_array;
  rule_array.rules = {AppRule{"mpv", RuleMode::Track, 5, std::nullopt}};

  struct Case {
    std::string text;
    Settings expected;
  } cases[] = {
      {default_file(), Settings{}},
      {"{}", Settings{}},
      {"\r\n\t {\"enabled\": false} \n", only_disabled},
      {R"({"rules": []})", no_rules},
      {R"({"rules":[{"app":"VLC","mode":"seek","backSeconds":null,"forwardSeconds":45,"x":[1]}]})",
       seek_rule},
      {R"({"rules":[{"forwardSeconds":45,"mode":{"seek":null},"app":"VLC"}]})", seek_rule},
      {R"({"rules":[["mpv","track",5,null]]})", rule_array},
      {R"([false, 10])", array_form},
      {R"({"volumeKeys":"playingApp","unknown":{"nested":[null]}})", playing_app},
      {R"({"volumeKeys":{"playingApp":null}})", playing_app},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// The messages are compared whole, position included. The column is that of the last character
// read: in {"backSeconds": -1} the digit 1 is character 18. A number with a fraction or exponent
// is a float even when its value is whole, so 1e1 is refused as 10.0. A settings array may be
// short, but a rule array needs its four elements.
TEST(Settings, InvalidInputsAreNamed) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"backSeconds": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"backSeconds": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"backSeconds": 1e1})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 19"},
      {R"({"backSeconds": "15"})", "invalid type: string \"15\", expected u32 at line 1 column 20"},
      {R"({"backSeconds": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"holdMs": null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {"{\"enabled\": true,\n \"enabled\": false}",
       "duplicate field `enabled` at line 2 column 10"},
      {R"({"rules": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"rules": [{"app": "Spotify"}]})", "missing field `mode` at line 1 column 29"},
      {R"({"rules": [{"mode": "seek"}]})", "missing field `app` at line 1 column 27"},
      {R"({"rules": [{"app": 1, "mode": "seek"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"rules": [["Spotify", "track", null]]})",
       "invalid length 3, expected struct AppRule with 4 elements at line 1 column 37"},
      {R"({"rules": [["Spotify", "track", null, null, 1]]})",
       "invalid length 5, expected fewer elements in array at line 1 column 46"},
      {R"({"volumeKeys": "PlayingApp"})",
       "unknown variant `PlayingApp`, expected `system` or `playingApp` at line 1 column 27"},
      {R"({"volumeKeys": {}})",
       "invalid type: map, expected enum VolumeKeysMode at line 1 column 17"},
      {R"({"volumeKeys": 1})",
       "invalid type: integer `1`, expected enum VolumeKeysMode at line 1 column 16"},
      {"[true,1,2,3,[],\"system\",5,8]",
       "invalid length 8, expected fewer elements in array at line 1 column 28"},
      {"true", "invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Both ends are inclusive: 1 to 600 for the two jump lengths, 200 to 3000 for hold and 1 to 20 for
// step. The rows take values on the ends, just outside them and at the top of the 32-bit range.
TEST(Settings, Clamps) {
  struct Case {
    std::uint32_t back, forward, hold, step;
    std::uint32_t back_out, forward_out, hold_out, step_out;
  } cases[] = {
      {0, 900, 50, 0, 1, 600, 200, 1},
      {600, 1, 5000, 25, 600, 1, 3000, 20},
      {601, 0, 200, 20, 600, 1, 200, 20},
      {15, 30, 3000, 1, 15, 30, 3000, 1},
      {4294967295u, 4294967295u, 4294967295u, 4294967295u, 600, 600, 3000, 20},
  };
  for (const auto& c : cases) {
    Settings s;
    s.back_seconds = c.back;
    s.forward_seconds = c.forward;
    s.hold_ms = c.hold;
    s.volume_step = c.step;
    // Both seconds lie outside the range of the top-level fields, so a clamp that reached into the
    // rules would show.
    s.rules = {AppRule{"x", RuleMode::Seek, 0, 9000}};
    Settings out = clamp_settings(s);
    EXPECT_EQ(out.back_seconds, c.back_out);
    EXPECT_EQ(out.forward_seconds, c.forward_out);
    EXPECT_EQ(out.hold_ms, c.hold_out);
    EXPECT_EQ(out.volume_step, c.step_out);
    EXPECT_EQ(out.rules, s.rules);  // rule seconds are never clamped
  }
}

TEST(Settings, LoadFallsBackToDefaultsAndNeverWrites) {
  TempDir dir;
  auto file = dir.path() / "settings.json";

  // A missing file is an ordinary first start: existed is false, the defaults come back and no
  // file is created.
  auto missing = load_settings(dir.path());
  EXPECT_FALSE(missing.existed);
  EXPECT_EQ(missing.settings, Settings{});
  EXPECT_FALSE(fs::exists(file));

  const std::string out_of_range =
      R"({"backSeconds":0,"forwardSeconds":900,"holdMs":50,"volumeStep":0})";
  // Parsing accepts these numbers, since they are valid u32 values. The clamp changes just the
  // record in memory, and the file must keep its bytes.
  write_text(file, out_of_range);
  auto clamped = load_settings(dir.path());
  EXPECT_TRUE(clamped.existed);
  EXPECT_EQ(clamped.settings.back_seconds, 1u);
  EXPECT_EQ(clamped.settings.forward_seconds, 600u);
  EXPECT_EQ(clamped.settings.hold_ms, 200u);
  EXPECT_EQ(clamped.settings.volume_step, 1u);
  EXPECT_EQ(read_text(file), out_of_range);

  {
    tw::log::Capture capture;
    // existed stays true for a file that is present but invalid, which tells it apart from a
    // missing one. The error points at the end of the second key, character 27, before its value
    // is read.
    write_text(file, "{\"enabled\": true, \"enabled\": false}");
    auto invalid = load_settings(dir.path());
    EXPECT_TRUE(invalid.existed);
    EXPECT_EQ(invalid.settings, Settings{});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tw::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "tunewell_lib::settings");
    EXPECT_EQ(lines[0].file, "src/settings.cpp");
    EXPECT_EQ(lines[0].message, "ignoring invalid " + file.string() +
                                    ": duplicate field `enabled` at line 1 column 27");
  }
}

// The settings view takes its limits from src/settings_limits.json; the app
// clamps to the same file's limits, whatever they are.
TEST(Settings, ClampsToTheLimitsOfTheFileTheSettingsViewReads) {
  auto limits = tw::json::parse(read_text(TW_SETTINGS_LIMITS));
  ASSERT_TRUE(limits);
  // Pairs each JSON key with a pointer to its member, so one loop can set and read the four
  // fields.
  const std::pair<const char*, std::uint32_t Settings::*> fields[] = {
      {"backSeconds", &Settings::back_seconds},
      {"forwardSeconds", &Settings::forward_seconds},
      {"holdMs", &Settings::hold_ms},
      {"volumeStep", &Settings::volume_step},
  };
  // A limit added to the JSON file without a row above fails here instead of going untested.
  ASSERT_EQ(limits->as_object().size(), std::size(fields));
  for (const auto& [key, member] : fields) {
    SCOPED_TRACE(key);
    const tw::json::Value* range = limits->find(key);
    ASSERT_TRUE(range && range->find("min") && range->find("max"));
    const auto min = static_cast<std::uint32_t>(range->find("min")->as_int());
    const auto max = static_cast<std::uint32_t>(range->find("max")->as_int());
    // Probes zero, both ends, one past the top and the largest u32. With a range of 200 to 3000, 0
    // is stored as 200 and 3001 as 3000.
    for (auto [given, stored] : {std::pair{0u, min}, std::pair{min, min}, std::pair{max, max},
                                 std::pair{max + 1, max}, std::pair{4294967295u, max}}) {
      Settings s;
      s.*member = given;
      EXPECT_EQ(clamp_settings(s).*member, stored) << given;
    }
  }
}

// Records what the app asks of the menu's check mark and can be told to fail. A call is recorded
// before the failure is returned, so calls holds failed attempts too.
class FakeCheckItem : public CheckItem {
 public:
  tw::Result<void> set_checked(bool checked) override {
    calls.push_back(checked);
    if (fail) return tw::Error{"menu gone"};
    return {};
  }
  std::vector<bool> calls;
  bool fail = false;
};

// An app state set up by hand, without the start-up step. It begins with the default record live
// and no settings file on disk.
struct Fixture {
  TempDir dir;
  AppState state;
  std::shared_ptr<FakeCheckItem> item = std::make_shared<FakeCheckItem>();
  Fixture() {
    // Neither of the two nested folders exists yet, so the first save has to create them, and a
    // test that writes a file here itself must create them first.
    state.config_dir = dir.path() / "nested" / "com.orvane.tunewell";
    state.live_settings = std::make_shared<LiveSettings>(Settings{});
    state.key_flags = std::make_shared<KeyFlags>();
    state.enabled_item = item;
  }
};

// The app's state as start-up leaves it after `loaded`.
void start_with(AppState& state, const fs::path& config_dir, const LoadedSettings& loaded) {
  // This is the step that keeps an unusable file beside the original and sets the notice. No
  // enabled_item is assigned here, so on a fresh state the applies that follow run without a menu
  // item.
  start_settings(state, config_dir, loaded);
  state.live_settings = std::make_shared<LiveSettings>(loaded.settings);
  state.key_flags = std::make_shared<KeyFlags>();
}

// The user's own file, with custom values and rules, before any damage.
std::string custom_file() {
  Settings s;
  s.back_seconds = 10;
  s.forward_seconds = 45;
  s.rules = {AppRule{"vlc", RuleMode::Seek, 5, std::nullopt},
             AppRule{"mpv", RuleMode::Track, {}, {}}};
  return settings_file_text(s);
}

// Every kind of file that is there but cannot be used: the reason is
// logged, the defaults are used, the file stays as it is, start-up keeps it
// beside as settings.json.invalid at once, and the settings window's notice
// says why and where.
TEST(Settings, UnusableFileIsLoggedAndKeptBeforeTheFirstSave) {
  // Each case runs the same course: make the bad file, load it, start, then save twice, checking
  // after each step what became of the user's bytes.
  const std::string custom = custom_file();
  std::string wrong_type = custom;
  // The 17 characters replaced are the quoted key (13), the colon, the space and the two digits.
  // The value turns into a string, which ends at column 21 of the file's third line.
  wrong_type.replace(wrong_type.find("\"backSeconds\": 10"), 17, "\"backSeconds\": \"10\"");
  std::string binary(4096, '\0');
  // Byte 0 is 7, which is valid ASCII. Byte 1 is 131 + 7 = 138, which cannot begin a UTF-8
  // character, so the expected message names byte 1.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;  // after "ignoring ... {path}: "
  } cases[] = {
      {"wrong type", [&](const fs::path& f) { write_text(f, wrong_type); },
       "invalid: invalid type: string \"10\", expected u32 at line 3 column 21"},
      {"truncated", [&](const fs::path& f) { write_text(f, custom.substr(0, custom.size() / 2)); },
       "invalid: EOF while parsing"},
      {"binary junk", [&](const fs::path& f) { write_text(f, binary); },
       "invalid: not UTF-8 text (byte 1)"},
      {"empty", [](const fs::path& f) { write_text(f, ""); },
       "invalid: EOF while parsing a value at line 1 column 0"},
      {"50 MB of trailing spaces",
       [&](const fs::path& f) { write_text(f, custom + std::string(50 << 20, ' ')); },
       "unreadable: {path} is larger than 1048576 bytes"},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "unreadable: {path} is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    const fs::path kept = dir.path() / "settings.json.invalid";
    c.make(file);
    const bool fifo = fs::is_fifo(file);
    // Reading a FIFO that has no writer would block, so for that case the file's type is checked
    // instead of its content.
    const std::string before = fifo ? "" : read_text(file);

    std::string reason = c.reason;
    if (auto at = reason.find("{path}"); at != std::string::npos)
      reason.replace(at, 6, file.string());
    // The log line puts the path between the kind and the detail. "invalid: not UTF-8 text (byte
    // 1)" becomes "ignoring invalid <path>: not UTF-8 text (byte 1)". The first colon and space
    // mark the split.
    const auto kind_end = reason.find(": ");
    const std::string expected =
        "ignoring " + reason.substr(0, kind_end) + " " + file.string() + reason.substr(kind_end);
    tw::log::Capture capture;
    // Loads on another thread because opening a FIFO for reading can wait for a writer without
    // end. A plain call would then hang the whole test run.
    auto loading = std::async(std::launch::async, [&] { return load_settings(dir.path()); });
    if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // Opening and closing the write end releases a reader stuck in open, so the get below can
      // return and the test fails instead of hanging.
      ADD_FAILURE() << "loading blocked";
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    }
    LoadedSettings loaded = loading.get();
    EXPECT_TRUE(loaded.existed);
    EXPECT_TRUE(loaded.unusable);
    EXPECT_EQ(loaded.settings, Settings{});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tw::log::Level::Warn);
    // Compares only the beginning, since the truncated case does not spell out the position of its
    // error.
    EXPECT_EQ(lines[0].message.substr(0, expected.size()), expected);

    AppState state;
    // Keeping the file happens here and not in the load, so the checks on the kept copy have to
    // follow this call.
    start_with(state, dir.path(), loaded);
    EXPECT_TRUE(capture.contains("kept unusable " + file.string() + " as " + kept.string()));
    EXPECT_TRUE(fifo ? fs::is_fifo(kept) : read_text(kept) == before);
    ASSERT_TRUE(state.settings_notice);
    const std::string notice = *state.settings_notice;
    // Skips the kind and the two characters after it, so that the parentheses in the notice hold
    // just the detail.
    const std::string opening =
        file.string() + " could not be used (" + reason.substr(kind_end + 2);
    EXPECT_EQ(notice.substr(0, opening.size()), opening) << notice;
    const std::string closing =
        "), so the app started with the default settings. The file was kept as " + kept.string() +
        ".";
    // Without the min, a notice shorter than the expected ending would wrap the unsigned
    // subtraction, and substr would throw instead of the check failing.
    EXPECT_EQ(notice.substr(notice.size() - std::min(notice.size(), closing.size())), closing)
        << notice;
    Settings off;
    off.enabled = false;
    // The first save after the start. It must write a fresh file and leave the kept one as the
    // user had it.
    ASSERT_TRUE(apply_settings(state, off).ok());
    EXPECT_EQ(read_text(file), settings_file_text(off));
    if (fifo) {
      EXPECT_TRUE(fs::is_fifo(kept));
    } else {
      EXPECT_EQ(read_text(kept), before);
    }
    // Later saves write over the app's own file: the kept one stays.
    ASSERT_TRUE(apply_settings(state, Settings{}).ok());
    if (!fifo) {
      EXPECT_EQ(read_text(kept), before);
    }
    // The two entries are settings.json and the kept file, so no temporary file of a save or a
    // keep remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(Settings, UnreadableMetadataIsLoggedAndGoodFilesAreNotKept) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  {
    tw::log::Capture capture;
    // The link points at itself, so resolving it gives ELOOP, which is 40 on Linux. There is an
    // entry in the folder, yet existed is false because nothing could be reached through it.
    fs::create_symlink("settings.json", file);  // a loop
    auto looped = load_settings(dir.path());
    EXPECT_FALSE(looped.existed);
    EXPECT_EQ(looped.settings, Settings{});
    EXPECT_TRUE(capture.contains("ignoring unreadable " + file.string() +
                                 ": Too many levels of symbolic links (os error 40)"));
    fs::remove(file);
    EXPECT_FALSE(load_settings(dir.path()).existed);  // missing: no line
    // The looped load logged one line and the missing file added none.
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  write_text(file, custom_file());
  auto good = load_settings(dir.path());
  EXPECT_FALSE(good.unusable);
  AppState state;
  start_with(state, dir.path(), good);
  // The first save over a good file must not leave a copy beside it; that is for files that could
  // not be used.
  ASSERT_TRUE(apply_settings(state, Settings{}).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.invalid"));
}

// settings.json changed outside the running app (by hand, or by the app of
// another login that shares the home folder): the app's next save takes the
// change in, so that neither it nor the app's own change is lost.
TEST(Settings, ChangesMadeOutsideTheAppSurviveItsNextSave) {
  // Builds a record from the defaults plus one change. The first save below stores the defaults,
  // so each record made here differs from that common base in just the fields the case names.
  auto with = [](std::function<void(Settings&)> change) {
    Settings s;
    change(s);
    return s;
  };
  // The result is a merge by field against the record the app last had. For the jump forward the
  // base is 30, the file says 45 and the app still says 30, so 45 is stored. For the jump back the
  // base is 15, the file says 20 and the app 25; both changed it, and the app's 25 is stored.
  struct Case {
    std::string name;
    std::function<void(Settings&)> outside;  // on the file as the app left it
    std::function<void(Settings&)> app;      // on the app's live record
    std::function<void(Settings&)> stored;   // on the defaults: what must be saved
  } cases[] = {
      {"hand edit beside the tray's Enabled", [](Settings& s) { s.forward_seconds = 45; },
       [](Settings& s) { s.enabled = false; },
       [](Settings& s) {
         s.forward_seconds = 45;
         s.enabled = false;
       }},
      {"both change one field: the app's save is the later",
       [](Settings& s) { s.back_seconds = 20; }, [](Settings& s) { s.back_seconds = 25; },
       [](Settings& s) { s.back_seconds = 25; }},
      {"rules edited outside, jump length in the app",
       [](Settings& s) {
         s.rules.push_back(AppRule{"vlc", RuleMode::Seek, 5, std::nullopt});
       },
       [](Settings& s) { s.hold_ms = 900; },
       [](Settings& s) {
         s.rules.push_back(AppRule{"vlc", RuleMode::Seek, 5, std::nullopt});
         s.hold_ms = 900;
       }},
      {"an out-of-range value outside is clamped", [](Settings& s) { s.hold_ms = 50; },
       [](Settings& s) { s.volume_step = 10; },
       [](Settings& s) {
         s.hold_ms = 200;
         s.volume_step = 10;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Puts the defaults on disk, so that the app and the file agree before the outside change.
    ASSERT_TRUE(apply_settings(f.state, Settings{}).ok());
    const fs::path file = f.state.config_dir / "settings.json";
    // Written directly and not through the app, whose live record still holds the defaults at this
    // point.
    write_text(file, settings_file_text(with(c.outside)));
    auto stored = apply_settings(f.state, with(c.app));
    ASSERT_TRUE(stored.ok()) << stored.error();
    const Settings expected = with(c.stored);
    EXPECT_EQ(*stored, expected);
    EXPECT_EQ(read_text(file), settings_file_text(expected));
    // What came in from outside must reach the live record and the key flags as well as the file,
    // otherwise the app would run on values that differ from what it saved.
    EXPECT_EQ(f.state.live_settings->get(), expected);
    EXPECT_EQ(f.state.key_flags->keys_enabled.load(), expected.enabled);
  }

  // Two logins of one home: each app's save keeps the other's.
  TempDir dir;
  // Both apps start without a file and so from the defaults, and neither is told of the other's
  // saves.
  AppState a, b;
  start_with(a, dir.path(), load_settings(dir.path()));
  start_with(b, dir.path(), load_settings(dir.path()));
  ASSERT_TRUE(apply_settings(a, with([](Settings& s) { s.enabled = false; })).ok());
  ASSERT_TRUE(apply_settings(b, with([](Settings& s) { s.back_seconds = 40; })).ok());
  // This record still carries backSeconds 15, the value this app last knew, while the file holds
  // 40 from the other app. An unchanged field is no change, so 40 stays and forwardSeconds 50 is
  // added.
  ASSERT_TRUE(apply_settings(a, with([](Settings& s) {
                               s.enabled = false;
                               s.forward_seconds = 50;
                             }))
                  .ok());
  const Settings both = load_settings(dir.path()).settings;
  EXPECT_FALSE(both.enabled);
  EXPECT_EQ(both.back_seconds, 40u);
  EXPECT_EQ(both.forward_seconds, 50u);
}

// An outside change that leaves the file unusable is kept beside before the
// app saves over it; one that removes it changes nothing of the app's save;
// a file that could not be used at start and was mended by hand since is
// taken in.
TEST(Settings, OutsideChangesThatBreakOrMendTheFile) {
  Fixture f;
  const fs::path file = f.state.config_dir / "settings.json";
  const fs::path kept = f.state.config_dir / "settings.json.invalid";
  Settings off;
  off.enabled = false;
  ASSERT_TRUE(apply_settings(f.state, Settings{}).ok());
  {
    tw::log::Capture capture;
    // The file breaks while the app is running, after any start-up check, so the save itself has
    // to notice it, log it and keep it.
    write_text(file, "{\"forwardSeconds\": 45,");
    ASSERT_TRUE(apply_settings(f.state, off).ok());
    EXPECT_EQ(read_text(kept), "{\"forwardSeconds\": 45,");
    EXPECT_EQ(read_text(file), settings_file_text(off));
    EXPECT_TRUE(capture.contains("ignoring invalid " + file.string() + ": EOF while parsing"));
    EXPECT_TRUE(capture.contains("kept unusable " + file.string() + " as " + kept.string()));
  }
  fs::remove(file);
  // With the file gone there is nothing to take in, and the app's own record is written whole.
  ASSERT_TRUE(apply_settings(f.state, Settings{}).ok());
  EXPECT_EQ(read_text(file), settings_file_text(Settings{}));

  TempDir dir;
  const fs::path broken = dir.path() / "settings.json";
  write_text(broken, "{\"backSeconds\": \"10\"}");
  AppState state;
  // The start keeps the broken file at once, so a kept copy already exists when the mended text is
  // written below.
  start_with(state, dir.path(), load_settings(dir.path()));
  Settings mended;
  mended.back_seconds = 10;
  write_text(broken, settings_file_text(mended));
  // The app's record has backSeconds 15, the default it started with, so the mended file's 10
  // counts as the outside change and is stored together with enabled false.
  auto stored = apply_settings(state, off);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->back_seconds, 10u);
  EXPECT_FALSE(stored->enabled);
  // The mended file is usable, so it does not take the place of the broken one that was kept
  // earlier.
  EXPECT_EQ(read_text(dir.path() / "settings.json.invalid"), "{\"backSeconds\": \"10\"}");
}

TEST(Settings, UnusableFileThatCannotBeKeptIsNotSavedOver) {
  Fixture f;
  fs::create_directories(f.state.config_dir);
  const fs::path file = f.state.config_dir / "settings.json";
  const std::string user = "{\"backSeconds\": \"10\", \"rules\": []}";
  write_text(file, user);
  // A folder that is not empty occupies the name of the kept file, so a plain file cannot be moved
  // over it.
  fs::create_directories(f.state.config_dir / "settings.json.invalid" / "inside");
  // Calls the start-up step alone, so the fixture's live record, flags and menu item stay in place
  // for the checks below. The keep fails here and is tried again by each save.
  start_settings(f.state, f.state.config_dir, load_settings(f.state.config_dir));
  Settings off;
  off.enabled = false;
  // Saving now would destroy the single copy of the user's text, so the apply returns an error
  // instead.
  auto refused = apply_settings(f.state, off);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), file.string() +
                                 " could not be used and could not be kept, so it was "
                                 "not saved over: Is a directory (os error 21)");
  EXPECT_EQ(read_text(file), user);
  // A refused save publishes nothing: the live record, the key flags and the check mark stay in
  // step with the file on disk.
  EXPECT_EQ(f.state.live_settings->get(), Settings{});
  EXPECT_TRUE(f.state.key_flags->keys_enabled.load());
  EXPECT_TRUE(f.item->calls.empty());

  // Once there is room, the file is kept and saved over.
  fs::remove_all(f.state.config_dir / "settings.json.invalid");
  ASSERT_TRUE(apply_settings(f.state, off).ok());
  EXPECT_EQ(read_text(f.state.config_dir / "settings.json.invalid"), user);
  EXPECT_EQ(read_text(file), settings_file_text(off));
}

TEST(Settings, UnusableFileBehindASymlinkIsKeptBesideItsTarget) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path repo = dir.path() / "dotfiles";
  fs::create_directories(config);
  fs::create_directories(repo);
  write_text(repo / "settings.json", "{\"holdMs\": 600,");
  // A relative link is resolved from the folder that holds it, here config, not from the working
  // directory.
  fs::create_symlink("../dotfiles/settings.json", config / "settings.json");
  AppState state;
  start_with(state, config, load_settings(config));
  ASSERT_TRUE(apply_settings(state, Settings{}).ok());
  EXPECT_TRUE(fs::is_symlink(config / "settings.json"));
  // The kept file lies in the target's folder, next to the file it was, and the link in config
  // goes on pointing at the newly written target.
  EXPECT_EQ(read_text(repo / "settings.json.invalid"), "{\"holdMs\": 600,");
  EXPECT_EQ(read_text(repo / "settings.json"), default_file());
}

TEST(Settings, SaveCreatesFoldersAndReplacesTheFileWhole) {
  Fixture f;
  Settings s;
  // The quote in the name has to be escaped in the file.
  s.rules.push_back(AppRule{"a\"b", RuleMode::Seek, 1, 2});
  ASSERT_TRUE(save_settings(f.state.config_dir, s).ok());
  auto file = f.state.config_dir / "settings.json";
  EXPECT_EQ(read_text(file), settings_file_text(s));
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644 and the folders 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0666 & ~mask));
  EXPECT_EQ(fs::status(f.state.config_dir).permissions(), fs::perms(0777 & ~mask));

  // A mode the user has narrowed must survive the next save and not fall back to the one the mask
  // gives.
  fs::permissions(file, fs::perms(0600));
  ASSERT_TRUE(save_settings(f.state.config_dir, Settings{}).ok());
  EXPECT_EQ(read_text(file), default_file());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.state.config_dir), fs::directory_iterator()), 1);
  auto reloaded = load_settings(f.state.config_dir);
  EXPECT_EQ(reloaded.settings, Settings{});
}

TEST(Settings, SaveThroughASymlinkWritesItsTargetAndKeepsTheLink) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path repo = dir.path() / "dotfiles" / "tunewell";
  fs::create_directories(config);
  fs::create_directories(repo);
  write_text(repo / "settings.json", default_file());
  // Relative, through a second link, as dotfile managers make them.
  fs::create_symlink("dotfiles/tunewell/settings.json", dir.path() / "middle.json");
  // Each link is resolved from its own folder: config/settings.json leads to middle.json one level
  // up, and that leads down into dotfiles/tunewell.
  fs::create_symlink("../middle.json", config / "settings.json");
  Settings s;
  s.hold_ms = 900;
  ASSERT_TRUE(save_settings(config, s).ok());
  // Replacing a link by name would turn it into a plain file and cut it off from the repository,
  // so both links must still be links after the save.
  EXPECT_TRUE(fs::is_symlink(config / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "middle.json"));
  EXPECT_EQ(read_text(repo / "settings.json"), settings_file_text(s));
  EXPECT_EQ(load_settings(config).settings, s);
  // One entry in each folder shows that the save left no temporary file beside the link or beside
  // the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);

  // A link to a file not made yet makes it; a loop of links is an error.
  fs::remove(repo / "settings.json");
  ASSERT_TRUE(save_settings(config, s).ok());
  EXPECT_EQ(read_text(repo / "settings.json"), settings_file_text(s));
  fs::remove(dir.path() / "middle.json");
  // The two links now point at each other, so there is no target to write. The save must report
  // that and leave the link alone.
  fs::create_symlink("config/settings.json", dir.path() / "middle.json");
  auto looped = save_settings(config, s);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(config / "settings.json"));
}

// The pid of a process that has ended.
pid_t ended_pid() {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it copied
  // from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been waited for by now. Until then it would be a zombie, whose pid still counts
  // as existing.
  return pid;
}

TEST(Settings, LeftoversOfAnInterruptedSaveGoAtStart) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(config);
  fs::create_directories(elsewhere);
  // The target is named s.json and does not exist. Leftovers are therefore looked for under two
  // names: the link's own in config and the target's in elsewhere.
  fs::create_symlink("../elsewhere/s.json", config / "settings.json");
  const std::string gone = std::to_string(ended_pid());
  // The parent process outlives this test, so its pid is that of a running saver whose temporary
  // file may still be in use.
  const std::string alive = std::to_string(::getppid());
  // The name is made of a dot, the file's name, the saver's pid, a dash, eight hex digits and
  // .tmp.
  const std::vector<fs::path> removed = {
      config / (".settings.json." + gone + "-0badcafe.tmp"),
      elsewhere / (".s.json." + gone + "-12345678.tmp"),
      elsewhere / (".s.json.invalid." + gone + "-12345678.tmp"),  // a keep cut short
  };
  // Each of these misses one condition: the process is alive, there is no pid, something follows
  // .tmp, the part after the dash is not hex digits, or the name belongs to another file.
  const std::vector<fs::path> kept = {
      config / (".settings.json." + alive + "-0badcafe.tmp"),  // a save under way
      config / ".settings.json.bak",
      config / (".settings.json." + gone + "-0badcafe.tmp~"),
      config / (".settings.json." + gone + "-xyz.tmp"),
      elsewhere / (".settings.json." + gone + "-12345678.tmp"),  // not the target's name
  };
  for (const auto& path : removed) write_text(path, "{");
  for (const auto& path : kept) write_text(path, "{");
  remove_leftover_saves(config);
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A saver killed at random moments while it saves one record after another:
// settings.json is always whole, and it is the record of the last save that
// finished or of the one under way.
TEST(Settings, SavesKilledAtAnyMomentLeaveTheOldOrTheNewFile) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path target_dir = dir.path() / "repo";
  fs::create_directories(config);
  fs::create_directories(target_dir);
  // Each n gives a different record, and the rule's backSeconds holds n itself, so a file can be
  // traced to its save. For n = 1234 the jumps are 35 and 3 seconds and the name has 200 letters.
  // The changing length makes a mix of two records easier to see.
  auto record = [](std::uint32_t n) {
    Settings s;
    s.back_seconds = n % 600 + 1;
    s.forward_seconds = n / 600 % 600 + 1;
    s.rules.push_back(AppRule{std::string(n % 7 * 100, 'x'), RuleMode::Seek, n, std::nullopt});
    return s;
  };
  // [0]: the save under way, [1]: the last one finished.
  auto* progress = static_cast<std::atomic<std::uint32_t>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // The mapping is shared, so what the child stores before it is killed can be read here. Ordinary
  // memory would be copied at the fork, and its stores would be lost with it.
  ASSERT_NE(progress, MAP_FAILED);
  // The fixed seed repeats the delays, but where a kill lands still depends on scheduling.
  std::mt19937 random(14);
  std::uint32_t next = 0;
  // Puts a whole file in place first, so that a kill before the first save finishes still has an
  // old record to fall back on.
  ASSERT_TRUE(save_settings(config, record(next)).ok());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    if (round == 150) {  // the second half saves through a symlink
      fs::rename(config / "settings.json", target_dir / "settings.json");
      fs::create_symlink("../repo/settings.json", config / "settings.json");
    }
    // Both are reset before the fork. If the child dies before its first store, they still name
    // the record that is on disk.
    progress[0] = next;
    progress[1] = next;
    pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      // The child never leaves this loop by itself. It ends by the kill, or with status 2 when a
      // save fails, which the WIFSIGNALED check below turns into a test failure.
      for (std::uint32_t n = next + 1;; ++n) {
        // The number is stored before the save and again after it, so the file must match one of
        // the two. With 8 under way and 7 finished, 8 can already be on disk if the kill came
        // between the replacement and the second store.
        progress[0].store(n);
        if (!save_settings(config, record(n))) ::_exit(2);
        progress[1].store(n);
      }
    }
    // Waits 0 to 2999 microseconds, so the kill can land before, within or after a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::uint32_t started = progress[0], finished = progress[1];

    // Has to come after waitpid, since the temporary files of a process that still exists are left
    // alone.
    remove_leftover_saves(config);
    const std::string text = read_text(config / "settings.json");
    auto loaded = parse_settings(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error() << "\n" << text;
    // The default rule stays first in the list, so the numbered one is at the back. A missing
    // value becomes UINT32_MAX, a number these rounds do not reach.
    const std::uint32_t n = loaded->rules.back().back_seconds.value_or(UINT32_MAX);
    ASSERT_TRUE(n == finished || n == started) << n << " " << finished << " " << started;
    // Compares the whole record, so parts of two saves in one file would fail even if the number
    // matched.
    EXPECT_EQ(*loaded, record(n));
    if (round >= 150) {
      ASSERT_TRUE(fs::is_symlink(config / "settings.json"));
    }
    // With the leftovers gone, neither folder may hold anything but settings.json. In the first
    // half target_dir is simply empty.
    for (const fs::path& folder : {config, target_dir}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), "settings.json");
      }
    }
    // The next round counts on from the record that is really on disk, which may be the started
    // one and not the finished one.
    next = n;
  }
  ::munmap(progress, 2 * sizeof(std::atomic<std::uint32_t>));
}

TEST(Settings, ApplyClampsSavesAndPublishes) {
  Fixture f;
  Settings next;
  next.enabled = false;
  // Above the limit of 600. The clamped value must appear in the result, in the live record and in
  // the file alike.
  next.back_seconds = 900;
  auto applied = apply_settings(f.state, next);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->back_seconds, 600u);
  EXPECT_EQ(f.state.live_settings->get(), *applied);
  EXPECT_FALSE(f.state.key_flags->keys_enabled.load());
  // The menu item is told once, with the new state.
  EXPECT_EQ(f.item->calls, std::vector<bool>{false});
  auto saved = load_settings(f.state.config_dir);
  EXPECT_EQ(saved.settings.back_seconds, 600u);
  EXPECT_NE(read_text(f.state.config_dir / "settings.json").find("\"backSeconds\": 600,"),
            std::string::npos);

  // A failing check mark does not fail the apply.
  f.item->fail = true;
  next.enabled = true;
  // The file and the live record are what count here; an error from the menu item does not undo
  // the save.
  ASSERT_TRUE(apply_settings(f.state, next).ok());
  EXPECT_TRUE(f.state.live_settings->get().enabled);
}

TEST(Settings, FailedSaveKeepsEverythingAsItWas) {
  Fixture f;
  write_text(f.dir.path() / "blocker", "x");
  // A path below a regular file cannot be created, so making the folder fails with ENOTDIR, which
  // is 20, before any settings file is written.
  f.state.config_dir = f.dir.path() / "blocker" / "sub";
  Settings next;
  next.enabled = false;
  auto applied = apply_settings(f.state, next);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "Not a directory (os error 20)");
  // Saving comes before publishing. Were it the other way round, the app would run on settings
  // that are lost at the next start.
  EXPECT_EQ(f.state.live_settings->get(), Settings{});
  EXPECT_TRUE(f.state.key_flags->keys_enabled.load());
  EXPECT_TRUE(f.item->calls.empty());

  // settings.json that cannot be replaced: the old file stays whole.
  Fixture g;
  ASSERT_TRUE(save_settings(g.state.config_dir, Settings{}).ok());
  auto file = g.state.config_dir / "settings.json";
  fs::remove(file);
  // A folder with content now has the name settings.json, and a file cannot replace it.
  fs::create_directories(file / "inside");
  auto blocked = apply_settings(g.state, next);
  ASSERT_FALSE(blocked.ok());
  // Checks just that an operating system error is passed on, not which one.
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
  // The failed save has to clear its temporary file away, which leaves the blocking folder as the
  // one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(g.state.config_dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tunewell
