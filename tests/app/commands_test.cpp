// The command layer against a fake engine: the test thread receives what
// the commands send to the engine and answers it (or not).
#include "commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/fake_core_audio.hpp"
#include "common/records.hpp"
#include "common/temp_dir.hpp"
#include "engine/session_json.hpp"
#include "key_hooks.hpp"
#include "mixer.hpp"
#include "platform/audio_macos/audio_state.hpp"
#include "shell/autostart.hpp"

namespace {

namespace fs = std::filesystem;
using tunewell::EngineCommand;
using tw::json::Value;
using namespace std::chrono_literals;

// What a test sees of one command: whether the handler claimed it, and a future that the request's
// responder fills, perhaps later from another thread.
struct Answer {
  bool handled = false;
  std::future<tw::Result<Value>> result;

  // The JSON text of a value, or "error: <text>".
  std::string text(std::chrono::milliseconds limit = 5000ms) {
    // The bounded wait turns a command that never answers into a failed comparison with "<no
    // answer>" instead of a hung test run.
    if (result.wait_for(limit) != std::future_status::ready) return "<no answer>";
    // get() empties the future, so text() may be called once per Answer; keep the string when it
    // is needed twice.
    auto got = result.get();
    return got ? tw::json::write(*got) : "error: " + got.error();
  }
};

// The test thread plays the engine. Commands go out through the sender held by state_ and arrive
// at engine_, where a test reads them and replies, keeps them unanswered, or destroys the
// receiver. googletest builds a new fixture for each test, so folder, state and channel start
// fresh; the static trusted flag does not.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check is installed outside the fixture object, so the lambda captures nothing and reads
    // the static flag. A test can flip trusted at any moment and the next status sees it; TearDown
    // takes the check out again.
    tunewell::set_trust_check([](bool) { return trusted; });
    state_ = std::make_shared<tunewell::AppState>();
    state_->config_dir = dir_.path() / "config";
    state_->live_settings = std::make_shared<tunewell::LiveSettings>(tunewell::Settings{});
    state_->key_flags = std::make_shared<tunewell::KeyFlags>();
    // The two ends part here: the app state gets the sender, as it would from a running engine,
    // and the fixture keeps the receiver.
    auto [tx, rx] = tw::channel<EngineCommand>();
    state_->set_engine(std::move(tx));
    engine_.emplace(std::move(rx));
    app_.state().manage(state_);
    app_.state().manage(mixer_);
    // Autostart gets a folder inside the temporary one, so switching it on writes no entry for the
    // user who runs the tests.
    app_.state().manage(std::make_shared<tw::shell::Autostart>(
        dir_.path() / "autostart", "com.orvane.tunewell", "Orvane Media Controller", "/bin/true"));
  }
  void TearDown() override { tunewell::set_trust_check(nullptr); }
  // Static, so its value outlives a test: one that sets it to false must set it back to true.
  static inline bool trusted = true;

  Answer invoke(std::string command, const std::string& args = "{}") {
    return invoke_on(app_, std::move(command), args);
  }
  // Takes the app as a parameter so that a test can also ask one that has no managed state. The
  // window is given as "main" for every request.
  static Answer invoke_on(tw::shell::App& app, std::string command, const std::string& args) {
    // Shared between this function and the responder's callback, because a command that waits for
    // the engine answers after this function has returned.
    auto promise = std::make_shared<std::promise<tw::Result<Value>>>();
    Answer answer;
    answer.result = promise->get_future();
    tw::shell::Request request;
    request.command = std::move(command);
    // The parse result is dereferenced unchecked, so args must be valid JSON text.
    request.args = *tw::json::parse(args);
    request.window = "main";
    request.app = &app;
    request.responder = tw::shell::Responder(
        [promise](tw::Result<Value> result) { promise->set_value(std::move(result)); });
    // The return value says whether the name was claimed, not whether the command worked; an
    // argument error still counts as handled.
    answer.handled = tunewell::invoke_handler(request);
    if (!answer.handled) {
      EXPECT_FALSE(request.responder.answered()) << "an unhandled request stays untouched";
      // With no handler to answer, the test rejects the request itself, so the future still gets a
      // value. The check for an untouched responder has to come before this.
      request.responder.reject("unhandled");
    }
    return answer;
  }

  // The next command the engine got, waiting a little for task commands.
  std::optional<EngineCommand> engine_got(std::chrono::milliseconds limit = 2000ms) {
    // A limit of 0 ms takes just what is already queued. A timeout and a closed channel both come
    // back as nullopt.
    auto got = engine_->recv_until(std::chrono::steady_clock::now() + limit);
    if (got.status != tw::RecvStatus::Value) return std::nullopt;
    return std::move(got.value);
  }

  // Declared first and so destroyed last: the folder outlives the state and the app that hold
  // paths inside it.
  tw::test::TempDir dir_{"tw-commands"};
  tw::shell::App app_{tw::shell::Context{}, {}};
  std::shared_ptr<tunewell::AppState> state_;
  std::shared_ptr<tunewell::Mixer> mixer_ = std::make_shared<tunewell::Mixer>();
  // Optional so that SetUp can fill it once the channel exists, and so that a test can destroy the
  // receiver to play an engine that has ended.
  std::optional<tunewell::CommandReceiver> engine_;
};

TEST_F(Commands, OnlyTheSixteenNamesAreHandled) {
  // An app that has not managed its state yet answers every command it
  // handles with the same text, and runs none of them.
  tw::shell::App starting{tw::shell::Context{}, {}};
  for (const char* name : {"fit_mixer", "get_status", "hide_mixer", "get_settings", "set_settings",
                           "get_sessions", "set_app_mute", "tunewell", "dismiss_media",
                           "get_media_art", "open_settings", "get_audio_apps", "set_app_volume",
                           "get_now_playing", "request_accessibility", "set_autostart_enabled"}) {
    SCOPED_TRACE(name);
    // The empty object lacks keys that fit_mixer, tunewell and others require, yet the answer is
    // about starting: the managed state is looked up before the arguments are read.
    Answer answer = invoke_on(starting, name, "{}");
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(answer.text(), "error: the app is still starting");
  }
  // Near misses in letter case or by one letter at the end, and a plugin's command: names must
  // match exactly.
  for (const char* name : {"Get_status", "get_statu", "get_statuss", "GET_STATUS", "", "tunewelll",
                           "plugin:autostart|is_enabled"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(invoke(name).handled);
    // An app that is still starting must not claim unknown names either, or they would get the
    // starting text instead of being left unhandled.
    EXPECT_FALSE(invoke_on(starting, name, "{}").handled);
  }
}

TEST_F(Commands, ArgumentErrorsAnswerFirstAndSendNothing) {
  // The error field is the start of the expected answer. Entries that end in a colon and a space
  // leave the parser's own wording open; the others also fix the reason. Between them the cases
  // show that type names are case-sensitive, that positionMs takes neither -1 nor 1.5, and that a
  // repeated key is an error, not a matter of the last one winning.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"fit_mixer", "{}", "command fit_mixer missing required key height"},
      {"fit_mixer", R"({"height":"x"})", "invalid args `height` for command `fit_mixer`: "},
      {"set_settings", "{}", "command set_settings missing required key settings"},
      {"set_settings", R"({"settings":{"enabled":null}})",
       "invalid args `settings` for command `set_settings`: "},
      {"set_settings", R"({"settings":{"enabled":true,"enabled":false}})",
       "invalid args `settings` for command `set_settings`: duplicate field `enabled`"},
      {"dismiss_media", "{}", "command dismiss_media missing required key appId"},
      {"tunewell", R"({"control":{"type":"next"}})", "command tunewell missing required key appId"},
      {"tunewell", R"({"appId":"a"})", "command tunewell missing required key control"},
      {"tunewell", R"({"appId":1,"control":{"type":"x"}})",
       "invalid args `appId` for command `tunewell`: "},
      {"tunewell", R"({"appId":"a","control":{"type":"Next"}})",
       "invalid args `control` for command `tunewell`: "},
      {"tunewell", R"({"appId":"a","control":{"rate":1}})",
       "invalid args `control` for command `tunewell`: missing field `type`"},
      {"tunewell", R"({"appId":"a","control":{"type":"seekTo","positionMs":-1}})",
       "invalid args `control` for command `tunewell`: "},
      {"tunewell", R"({"appId":"a","control":{"type":"seekTo","positionMs":1.5}})",
       "invalid args `control` for command `tunewell`: "},
      {"tunewell", R"({"appId":"a","control":{"type":"seekTo"}})",
       "invalid args `control` for command `tunewell`: missing field `positionMs`"},
      {"tunewell", R"({"appId":"a","control":{"type":"setRate","rate":1,"rate":2}})",
       "invalid args `control` for command `tunewell`: duplicate field `rate`"},
      {"get_media_art", R"({"artId":5})", "invalid args `artId` for command `get_media_art`: "},
      {"set_autostart_enabled", R"({"on":"yes"})",
       "invalid args `on` for command `set_autostart_enabled`: "},
      {"set_app_volume", R"({"id":"x"})", "command set_app_volume missing required key volume"},
      {"set_app_mute", R"({"muted":true})", "command set_app_mute missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Answer answer = invoke(c.command, c.args);
    ASSERT_TRUE(answer.handled);
    std::string text = answer.text();
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(std::string("error: ") + c.error, 0), 0u) << text;
    // The answer is already in, so anything sent before it would be in the queue and no waiting is
    // needed.
    EXPECT_FALSE(engine_got(0ms).has_value());
  }
}

TEST_F(Commands, ControlsReachTheEngineAsRead) {
  // The variant field is the index of the expected alternative in Control, so reordering that
  // variant breaks these cases. The number is compared for seekTo and setRate alone. The largest
  // 64-bit position, 18446744073709551615, is accepted, a rate of -0.5 passes through unclamped,
  // and an unrelated key is ignored.
  struct Case {
    const char* control;
    std::size_t variant;
    double number;
  } cases[] = {
      {R"({"type":"seekTo","positionMs":30000})", 5, 30000},
      {R"({"type":"seekTo","positionMs":18446744073709551615})", 5, 18446744073709551615.0},
      {R"({"type":"setRate","rate":2})", 6, 2.0},
      {R"({"type":"setRate","rate":-0.5})", 6, -0.5},
      {R"({"type":"next","unrelated":[1,2]})", 1, 0},
      {R"({"type":"select"})", 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    Answer answer =
        invoke("tunewell", std::string(R"({"appId":"org.mpris.vlc","control":)") + c.control + "}");
    // The command is taken before text() is called: this thread is the one that must reply, so
    // asking for the answer first would just wait until the reply times out.
    auto got = engine_got();
    ASSERT_TRUE(got.has_value());
    auto* control = std::get_if<EngineCommand::Control>(&got->message);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->app_id, "org.mpris.vlc");
    ASSERT_EQ(control->control.index(), c.variant);
    if (auto* seek = std::get_if<tunewell::control::SeekTo>(&control->control)) {
      EXPECT_EQ(static_cast<double>(seek->position_ms), c.number);
    }
    if (auto* rate = std::get_if<tunewell::control::SetRate>(&control->control)) {
      EXPECT_EQ(rate->rate, c.number);
    }
    // An empty optional from the engine means success and becomes null; a text, as in the focus
    // case below, becomes the command's error unchanged.
    control->reply.send(std::nullopt);
    EXPECT_EQ(answer.text(), "null");
  }
  Answer failed = invoke("tunewell", R"({"appId":"x","control":{"type":"focus"}})");
  auto got = engine_got();
  ASSERT_TRUE(got.has_value());
  std::get<EngineCommand::Control>(got->message).reply.send("x can't be brought to the front here");
  EXPECT_EQ(failed.text(), "error: x can't be brought to the front here");
}

TEST_F(Commands, EngineAnswersBecomeJson) {
  Answer sessions = invoke("get_now_playing");
  auto got = engine_got();
  ASSERT_TRUE(got.has_value());
  // The braces make an empty list, which must come out as an empty JSON array and not as null.
  std::get<EngineCommand::GetNowPlaying>(got->message).reply.send({});
  EXPECT_EQ(sessions.text(), "[]");

  Answer list = invoke("get_sessions");
  got = engine_got();
  ASSERT_TRUE(got.has_value());
  std::get<EngineCommand::GetSessions>(got->message).reply.send({});
  EXPECT_EQ(list.text(), "[]");

  Answer art = invoke("get_media_art", R"({"artId":"url:https://a/b.png"})");
  got = engine_got();
  ASSERT_TRUE(got.has_value());
  auto& request = std::get<EngineCommand::GetMediaArt>(got->message);
  EXPECT_EQ(request.art_id, "url:https://a/b.png");
  request.reply.send("https://a/b.png");
  EXPECT_EQ(art.text(), R"("https://a/b.png")");

  Answer none = invoke("get_media_art", R"({"artId":"mac:unknown"})");
  got = engine_got();
  ASSERT_TRUE(got.has_value());
  // Art the engine does not have is a null answer, not an error.
  std::get<EngineCommand::GetMediaArt>(got->message).reply.send(std::nullopt);
  EXPECT_EQ(none.text(), "null");

  // Dismiss waits for no reply: its answer is read here before the test has taken the command from
  // the channel.
  EXPECT_EQ(invoke("dismiss_media", R"({"appId":"a"})").text(), "null");
  // Zero wait is enough, since the command was queued before the answer came.
  got = engine_got(0ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<EngineCommand::Dismiss>(got->message).app_id, "a");
}

TEST_F(Commands, ADroppedReplyEndsTheWaitAtOnce) {
  Answer answer = invoke("get_now_playing");
  auto got = engine_got();
  ASSERT_TRUE(got.has_value());
  auto start = std::chrono::steady_clock::now();
  got.reset();  // the engine drops the reply sender without answering
  EXPECT_EQ(answer.text(), "error: media sessions did not respond");
  // The bound lies below the default reply timeout of 3 s, so passing shows that the dropped
  // sender ended the wait, not the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Commands, NoAnswerWithinTheReplyTimeOutIsATimeout) {
  // The default is checked on a fresh state; the fixture's own is then shortened to keep the test
  // quick, before the command that uses it is sent.
  EXPECT_EQ(tunewell::AppState().engine_reply_timeout, 3s);
  state_->engine_reply_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  Answer answer = invoke("get_sessions");
  // The variable must stay alive until the answer is read. Letting it go would drop the reply
  // sender and end the wait early, as in the test above, and the lower bound of 200 ms would fail.
  auto got = engine_got();  // held, never answered
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(answer.text(), "error: media sessions did not respond");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A late answer goes nowhere, harmlessly.
  EXPECT_FALSE(std::get<EngineCommand::GetSessions>(got->message).reply.send({}));
}

TEST_F(Commands, EngineStoppedAnswersAtOnceAndMainCommandsKeepWorking) {
  // Destroying the receiver closes the channel, so sending fails and there is no reply to wait
  // for.
  engine_.reset();  // the engine thread has ended
  for (auto [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"get_now_playing", "{}"},
           {"get_sessions", "{}"},
           {"get_media_art", R"({"artId":"a"})"},
           {"tunewell", R"({"appId":"a","control":{"type":"playPause"}})"},
           {"dismiss_media", R"({"appId":"a"})"}}) {
    SCOPED_TRACE(command);
    // The limit of 1 s is shorter than the reply timeout of 3 s; a command that waited it out
    // would show as "<no answer>".
    EXPECT_EQ(invoke(command, args).text(1000ms), "error: engine stopped");
  }
  // The status is built without the engine, so it still answers.
  EXPECT_NE(invoke("get_status").text().find("\"platform\":\"linux\""), std::string::npos);
}

TEST_F(Commands, StatusSettingsAndMixerHeight) {
  state_->set_hook_error("no tap");
  EXPECT_EQ(invoke("get_status").text(),
            R"({"platform":"linux","hookError":"no tap","needsAccessibility":false,)"
            R"("appVolume":true,"devBuild":false,"settingsError":null,"settingsNotice":null})");
  state_->set_hook_error(std::nullopt);
  trusted = false;
  EXPECT_NE(invoke("get_status").text().find(R"("hookError":null,"needsAccessibility":true)"),
            std::string::npos);
  // Put back at once, because the flag is static and later tests count on true.
  trusted = true;
  // The front end's tests read the same example.
  EXPECT_EQ(tw::test::shape_difference(*tw::json::parse(invoke("get_status").text()),
                                       tw::test::example_record("app_status")),
            "");

  EXPECT_EQ(
      invoke("get_settings").text(),
      R"({"enabled":true,"backSeconds":15,"forwardSeconds":30,"holdMs":600,)"
      R"("rules":[{"app":"Spotify","mode":"track","backSeconds":null,"forwardSeconds":null}],)"
      R"("volumeKeys":"system","volumeStep":5})");
  // Shows three rules at once: 900 seconds is cut to 600, the missing enabled field takes its
  // default of true, and the answer holds the settings as stored, not as sent.
  std::string stored =
      invoke("set_settings", R"({"settings":{"backSeconds":900,"rules":[]}})").text();
  EXPECT_EQ(stored.find(R"({"enabled":true,"backSeconds":600,)"), 0u) << stored;
  EXPECT_NE(stored.find(R"("rules":[])"), std::string::npos);
  // The same value must reach the file and the live settings too; the file's text has a space
  // after the colon, unlike the compact answers.
  const std::string text = tw::test::read_text(state_->config_dir / "settings.json");
  EXPECT_NE(text.find("\"backSeconds\": 600"), std::string::npos);
  EXPECT_EQ(state_->live_settings->get().back_seconds, 600u);

  // A save that fails is the status's settingsError until one succeeds.
  fs::remove(state_->config_dir / "settings.json");
  // A folder in the file's place makes the save fail with system error 21, even for a user whom
  // file permissions would not stop.
  fs::create_directory(state_->config_dir / "settings.json");
  EXPECT_EQ(invoke("set_settings", R"({"settings":{}})").text(),
            "error: Is a directory (os error 21)");
  // The raw string needs its own delimiter, since the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_NE(invoke("get_status").text().find(R"x("settingsError":"Is a directory (os error 21)")x"),
            std::string::npos);
  fs::remove(state_->config_dir / "settings.json");
  EXPECT_EQ(invoke("set_settings", R"({"settings":{}})").text().find(R"({"enabled":true)"), 0u);
  EXPECT_NE(invoke("get_status").text().find(R"("settingsError":null)"), std::string::npos);

  EXPECT_EQ(invoke("fit_mixer", R"({"height":321})").text(), "null");
  EXPECT_EQ(mixer_->content_height.get(), 321.0);
  EXPECT_EQ(invoke("hide_mixer").text(), "null");
  EXPECT_EQ(invoke("open_settings").text(), "null");
}

TEST_F(Commands, AutostartSwitch) {
  fs::path entry = dir_.path() / "autostart/com.orvane.tunewell.desktop";
  // Switching off when no entry exists yet is a success, not an error.
  EXPECT_EQ(invoke("set_autostart_enabled", R"({"on":false})").text(), "null");
  EXPECT_EQ(invoke("set_autostart_enabled", R"({"on":true})").text(), "null");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(invoke("set_autostart_enabled", R"({"on":false})").text(), "null");
  EXPECT_FALSE(fs::exists(entry));
  fs::create_directories(dir_.path() / "autostart");
  fs::create_directory(entry);  // a folder where the entry goes: enabling fails
  EXPECT_EQ(invoke("set_autostart_enabled", R"({"on":true})").text().rfind("error: ", 0), 0u);
}

TEST_F(Commands, AudioCommandsRunTheMixerAndAnswerItsTexts) {
  auto audio = std::make_shared<tunewell::testing::FakeCoreAudio>();
  audio->processes[10] = {700, "org.example.player", true};
  tunewell::audio::AudioSystem system;
  system.audio = audio;
  tunewell::audio::PermissionOptions no_framework;
  // A path that does not exist, so that the permission check has no framework to load.
  no_framework.framework = "/nonexistent/TCC";
  system.permission = std::make_shared<tunewell::audio::CapturePermission>(no_framework);
  // An hour between watch rounds keeps the periodic work out of this short test.
  system.watch_period = std::chrono::hours(1);
  auto mixer = std::make_shared<tunewell::audio::AudioState>(std::move(system));
  // The audio commands find the mixer through this installed instance, not through the app's
  // managed state, so it has to be in place before the first of them and taken out at the end.
  tunewell::audio::install_audio_state(mixer);

  // Volume 0 and mute are separate: the list below shows both, and the two changes together leave
  // a single tap.
  EXPECT_EQ(invoke("set_app_volume", R"({"id":"org.example.player","volume":0})").text(), "null");
  EXPECT_EQ(invoke("set_app_mute", R"({"id":"org.example.player","muted":true})").text(), "null");
  EXPECT_EQ(invoke("get_audio_apps").text(),
            R"([{"id":"org.example.player","name":"org.example.player","exe":"org.example.player",)"
            R"("icon":null,"volume":0.0,"muted":true,"peak":1.0}])");
  EXPECT_EQ(audio->taps.size(), 1u);

  // An argument error answers first and changes nothing.
  EXPECT_EQ(invoke("set_app_volume", R"({"id":"org.example.player","volume":"loud"})").text(),
            "error: invalid args `volume` for command `set_app_volume`: invalid type: string "
            "\"loud\", expected f32");
  EXPECT_EQ(invoke("set_app_mute", R"({"id":"org.example.player","muted":1})")
                .text()
                .rfind("error: invalid args `muted` for command `set_app_mute`: ", 0),
            0u);
  // The earlier mute still stands after the rejected value of 1, which is a number and not a
  // boolean.
  EXPECT_TRUE(mixer->volumes.at("org.example.player").muted);

  // The mixer's error text is the answer, unchanged.
  audio->failing["AudioObjectGetPropertyDataSize"] = -50;
  EXPECT_EQ(invoke("get_audio_apps").text(),
            "error: listing audio processes failed (OSStatus -50)");
  // Muting an app not touched before also lists the processes, so it meets the same failure and
  // passes on the same text.
  EXPECT_EQ(invoke("set_app_mute", R"({"id":"org.example.other","muted":true})").text(),
            "error: listing audio processes failed (OSStatus -50)");
  tunewell::audio::install_audio_state(nullptr);
}

}  // namespace
