/*
 * Answers the commands the page sends to the app. invoke_handler looks the name up in a fixed
 * table and either runs the handler at once and responds with its result, or moves the request to
 * the runtime, where the handler responds for itself. Task handlers check their arguments first,
 * then pass the request to engine_request or audio_task, which do the waiting on the blocking
 * pool. Handlers share one AppState, through which they reach the engine and the settings. A
 * request is moved along this path, so whatever is needed from it must be read before it is handed
 * on.
 */
#include "commands.hpp"

#include <array>
#include <memory>
#include <variant>

#include "autostart.hpp"
#include "engine/control_json.hpp"
#include "engine/session_json.hpp"
#include "key_hooks.hpp"
#include "mixer.hpp"
#include "platform/audio_macos/audio_state.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace tunewell {
namespace {

using tw::json::Value;
using tw::shell::Request;

// Both failures come back as an error for the caller to pass on: a failed lookup keeps the error
// of `arg`, while a value that doesn't convert to T is reported with the key and the command name.
// Call it before the request is moved away.
template <class T>
tw::Result<T> read_arg(const Request& request, std::string_view key) {
  auto value = tw::shell::arg(request, key);
  if (!value) return std::move(value).take_error();
  tw::Result<T> read = tw::json::from_value<T>(**value);
  if (!read) return tw::shell::invalid_args(key, request.command, read.error());
  return read;
}

// Sends one engine request carrying a fresh reply channel, then waits for
// the answer on the blocking pool and answers the page from there.
template <class T, class Make, class Finish>
void engine_request(Request request, AppState& state, Make make, Finish finish) {
  // The sending half travels inside the engine command and the receiving half stays here. `make`
  // runs before this function returns, so it may capture the handler's locals by reference;
  // `finish` runs later on another thread and must not.
  auto [reply_tx, reply_rx] = tw::oneshot<T>();
  if (!state.send_engine(make(std::move(reply_tx)))) {
    request.responder.reject("engine stopped");
    return;
  }
  // Kept behind a shared_ptr so that copying the closure copies neither the request nor the
  // receiver. The receiver is optional so that it can be destroyed before the answer goes out.
  struct Wait {
    Request request;
    std::optional<tw::OneshotReceiver<T>> reply;
  };
  auto wait = std::make_shared<Wait>(Wait{std::move(request), std::move(reply_rx)});
  tw::shell::App* app = wait->request.app;
  // The timeout is copied because the handler returns, and may let go of its hold on AppState,
  // before the wait is over.
  app->runtime().spawn_blocking([wait, finish, timeout = state.engine_reply_timeout] {
    tw::Result<T> answer = wait_reply(*wait->reply, timeout);
    wait->reply.reset();  // a late answer now finds no receiver
    if (!answer) return wait->request.responder.respond(std::move(answer).take_error());
    wait->request.responder.respond(finish(std::move(*answer)));
  });
}

// A missing text is a normal answer here: the page gets null, not an error.
tw::Result<Value> optional_text(std::optional<std::string> text) {
  if (!text) return Value();
  return Value(std::move(*text));
}

// Runs an audio command's body on the blocking pool and answers from there;
// a body that stops abnormally answers the description of that failure.
template <class Body>
void audio_task(Request request, Body body) {
  auto task = std::make_shared<Request>(std::move(request));
  tw::shell::App* app = task->app;
  app->runtime().spawn_blocking([task, body] {
    tw::Result<Value> answer = Value();
    // The single respond stands after the try block, so a body that throws still gets exactly one
    // answer, with the error in place of the initial null.
    try {
      answer = body(*audio::audio_state());
    } catch (const std::exception& failure) {
      answer = tw::fail("the audio task failed: {}", failure.what());
    }
    task->responder.respond(std::move(answer));
  });
}

// set_app_volume and set_app_mute: `id`, then the value under `key`, then
// the mixer's `apply` on the blocking pool; null when it succeeds.
template <class T>
void audio_setter(Request request, std::string_view key,
                  tw::Result<void> (*apply)(audio::AudioState&, const std::string&, T)) {
  // Both arguments are read before anything is scheduled, `id` first: when both are bad, the page
  // hears about `id`.
  auto id = read_arg<std::string>(request, "id");
  if (!id) return request.responder.respond(std::move(id).take_error());
  auto value = read_arg<T>(request, key);
  if (!value) return request.responder.respond(std::move(value).take_error());
  // The closure owns copies of the id and the value, as this frame is gone by the time it runs.
  audio_task(std::move(request),
             [apply, id = *id, value = *value](audio::AudioState& audio) -> tw::Result<Value> {
               if (auto done = apply(audio, id, value); !done) return std::move(done).take_error();
               return Value();
             });
}

// Task commands run on the runtime and answer the page themselves.
void get_sessions(Request& request, AppState& state) {
  engine_request<std::vector<Session>>(
      std::move(request), state,
      [](ReplySender<std::vector<Session>> reply) {
        return EngineCommand(EngineCommand::GetSessions{std::move(reply)});
      },
      [](std::vector<Session> list) -> tw::Result<Value> { return to_json(list); });
}

void get_now_playing(Request& request, AppState& state) {
  engine_request<std::vector<NowPlaying>>(
      std::move(request), state,
      [](ReplySender<std::vector<NowPlaying>> reply) {
        return EngineCommand(EngineCommand::GetNowPlaying{std::move(reply)});
      },
      [](std::vector<NowPlaying> list) -> tw::Result<Value> { return to_json(list); });
}

void control(Request& request, AppState& state) {
  auto app_id = read_arg<std::string>(request, "appId");
  if (!app_id) return request.responder.respond(std::move(app_id).take_error());
  auto control = read_arg<Control>(request, "control");
  if (!control) return request.responder.respond(std::move(control).take_error());
  // Two kinds of failure meet here. No reply in time is answered by engine_request; a reply that
  // holds a text is the engine's own refusal and becomes the error. An empty reply means success
  // and gives null.
  engine_request<std::optional<std::string>>(
      std::move(request), state,
      [&](ReplySender<std::optional<std::string>> reply) {
        return EngineCommand(
            EngineCommand::Control{std::move(reply), std::move(*app_id), std::move(*control)});
      },
      [](std::optional<std::string> error) -> tw::Result<Value> {
        if (error) return tw::Error{std::move(*error)};
        return Value();
      });
}

void get_media_art(Request& request, AppState& state) {
  auto art_id = read_arg<std::string>(request, "artId");
  if (!art_id) return request.responder.respond(std::move(art_id).take_error());
  // The optional text means the reverse of what it does in `control`: a text is the result, and
  // none becomes null.
  engine_request<std::optional<std::string>>(
      std::move(request), state,
      [&](ReplySender<std::optional<std::string>> reply) {
        return EngineCommand(EngineCommand::GetMediaArt{std::move(reply), std::move(*art_id)});
      },
      optional_text);
}

void get_audio_apps(Request& request, AppState&) {
  audio_task(std::move(request), [](audio::AudioState& audio) -> tw::Result<Value> {
    auto apps = audio::list_audio_apps(audio);
    if (!apps) return std::move(apps).take_error();
    return audio::to_json(*apps);
  });
}

void set_app_volume(Request& request, AppState&) {
  audio_setter<float>(std::move(request), "volume", audio::apply_app_volume);
}

void set_app_mute(Request& request, AppState&) {
  audio_setter<bool>(std::move(request), "muted", audio::apply_app_mute);
}

// Main-thread commands answer with their result.
tw::Result<Value> fit_mixer(Request& request, AppState&) {
  tw::shell::App& app = *request.app;
  auto height = read_arg<double>(request, "height");
  if (!height) return std::move(height).take_error();
  // The height is stored even while there is no mixer window, and before place_mixer is given the
  // mixer. Without a Mixer the command still succeeds and does nothing.
  std::shared_ptr<Mixer> mixer = app.state().get<Mixer>();
  if (mixer) {
    mixer->content_height.set(*height);
    if (tw::shell::Window* window = app.window("mixer")) place_mixer(app, *window, *mixer);
  }
  return Value();
}

tw::Result<Value> get_status(Request&, AppState& state) {
  // The initialisers are positional, so their order must follow the fields of AppStatus; swapping
  // two of the same type would still compile.
  AppStatus status{state.hook_error(), needs_accessibility(), state.save_error,
                   state.settings_notice};
  return to_json(status);
}

tw::Result<Value> hide_mixer_command(Request& request, AppState&) {
  hide_mixer(*request.app);
  return Value();
}

tw::Result<Value> get_settings(Request&, AppState& state) {
  return tw::json::to_value(state.live_settings->get());
}

tw::Result<Value> set_settings(Request& request, AppState& state) {
  auto settings = read_arg<Settings>(request, "settings");
  if (!settings) return std::move(settings).take_error();
  // Taken before the settings are moved from below. Comparing the stored record with the clamped
  // request, not the raw one, keeps a value that was merely clamped from counting as an outside
  // change.
  const Settings asked = clamp_settings(*settings);
  auto stored = apply_settings(state, std::move(*settings));
  if (!stored) return std::move(stored).take_error();
  // A change made to the file outside the app was taken in: the pages show
  // the record as stored.
  if (*stored != asked) request.app->emit("settings-changed", Value());
  // The caller gets the stored record, which may differ from what it sent.
  return tw::json::to_value(*stored);
}

tw::Result<Value> dismiss_media(Request& request, AppState& state) {
  auto app_id = read_arg<std::string>(request, "appId");
  if (!app_id) return std::move(app_id).take_error();
  // This command carries no reply channel, so null says only that the engine was sent it, not that
  // the dismissal took effect. That also keeps the main thread from waiting.
  if (!state.send_engine(EngineCommand::Dismiss{std::move(*app_id)})) {
    return tw::fail("engine stopped");
  }
  return Value();
}

tw::Result<Value> open_settings_command(Request& request, AppState&) {
  hide_mixer(*request.app);
  open_settings(*request.app);
  return Value();
}

tw::Result<Value> request_accessibility(Request&, AppState&) {
  // The prompt runs on a helper thread, and the page is answered as soon as that thread has
  // started, not when the prompt is done.
  if (auto spawned = tw::helper_threads().start("accessibility-prompt", prompt_accessibility);
      !spawned) {
    tw::fatal(fmt::format("failed to spawn thread: {}", spawned.error()));
  }
  return Value();
}

tw::Result<Value> set_autostart(Request& request, AppState&) {
  auto on = read_arg<bool>(request, "on");
  if (!on) return std::move(on).take_error();
  auto done = set_autostart_enabled(*request.app, *on);
  if (!done) return std::move(done).take_error();
  return Value();
}

using MainHandler = tw::Result<Value> (*)(Request&, AppState&);
using TaskHandler = void (*)(Request&, AppState&);

// Every command the page may call, with its handler: a main-thread handler
// answers on the GTK thread, a task handler runs on the runtime.
struct Command {
  std::string_view name;
  std::variant<MainHandler, TaskHandler> handler;
};

// The names are what the page sends and can differ from the function: "tunewell" runs `control`.
// The size must match the number of entries: more don't compile, while fewer would leave entries
// with an empty name and a null handler, which an empty command name would find. The wrapper type
// of each handler decides which thread it runs on.
const std::array<Command, 16> kCommands{{
    {"fit_mixer", MainHandler{fit_mixer}},
    {"get_status", MainHandler{get_status}},
    {"hide_mixer", MainHandler{hide_mixer_command}},
    {"get_settings", MainHandler{get_settings}},
    {"set_settings", MainHandler{set_settings}},
    {"get_sessions", TaskHandler{get_sessions}},
    {"set_app_mute", TaskHandler{set_app_mute}},
    {"tunewell", TaskHandler{control}},
    {"dismiss_media", MainHandler{dismiss_media}},
    {"get_media_art", TaskHandler{get_media_art}},
    {"open_settings", MainHandler{open_settings_command}},
    {"get_audio_apps", TaskHandler{get_audio_apps}},
    {"set_app_volume", TaskHandler{set_app_volume}},
    {"get_now_playing", TaskHandler{get_now_playing}},
    {"request_accessibility", MainHandler{request_accessibility}},
    {"set_autostart_enabled", MainHandler{set_autostart}},
}};

// Matches the exact name, case included. The pointer leads into the static table, so it stays
// valid; null means an unknown command.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

// What this build is: the platform the page tunes its key hints to, and
// whether per-app volume exists.
#if defined(__APPLE__)
constexpr const char* kPlatform = "macos";
#else
// Every build that isn't for Apple reports this.
constexpr const char* kPlatform = "linux";
#endif
constexpr bool kAppVolume = true;

// Absent texts are written as null, so the page finds the same seven keys in each status.
Value to_json(const AppStatus& status) {
  Value out = Value::object();
  out.set("platform", kPlatform);
  out.set("hookError", status.hook_error ? Value(*status.hook_error) : Value());
  out.set("needsAccessibility", status.needs_accessibility);
  out.set("appVolume", kAppVolume);
  out.set("devBuild", false);
  out.set("settingsError", status.settings_error ? Value(*status.settings_error) : Value());
  out.set("settingsNotice", status.settings_notice ? Value(*status.settings_notice) : Value());
  return out;
}

// False means only that the name is unknown; the request is then untouched and still unanswered,
// which is left to the caller. True means it has been answered or handed to a task.
bool invoke_handler(Request& request) {
  const Command* command = find_command(request.command);
  if (command == nullptr) return false;
  // Null when the request has no app or when AppState isn't registered yet; both are rejected as
  // still starting.
  std::shared_ptr<AppState> state =
      request.app != nullptr ? request.app->state().get<AppState>() : nullptr;
  if (state == nullptr) {
    request.responder.reject("the app is still starting");
    return true;
  }
  // The handler only borrows the request and must leave its responder in place, since the answer
  // is sent through it right afterwards.
  if (const MainHandler* main = std::get_if<MainHandler>(&command->handler)) {
    request.responder.respond((*main)(request, *state));
    return true;
  }
  // The task outlives the caller's request, so it takes the request over and holds a share of
  // AppState. Handlers get plain references to both, valid only until they return.
  auto task = std::make_shared<Request>(std::move(request));
  task->app->runtime().spawn(
      [task, state, run = std::get<TaskHandler>(command->handler)] { run(*task, *state); });
  return true;
}

// Does nothing when the "main" window doesn't exist. The results of the window calls are dropped,
// so a failed step doesn't stop the next one.
void open_settings(tw::shell::App& app) {
  tw::shell::Window* window = app.window("main");
  if (window == nullptr) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace tunewell
