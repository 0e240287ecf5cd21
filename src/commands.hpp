// The command layer: the 16 commands the front end calls, their arguments,
// answers and errors, and the waits for the media-engine thread.
//
// Threads: invoke_handler runs on the main thread; main-thread commands are
// carried out before it returns, task commands run on the shell's runtime
// and wait for the engine on its blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace tunewell {

// The answer of get_status.
struct AppStatus {
  std::optional<std::string> hook_error;
  bool needs_accessibility = false;
  std::optional<std::string> settings_error;  // why the last change could not be saved
  // Why settings.json could not be used at start and where it was kept.
  std::optional<std::string> settings_notice;
};
tw::json::Value to_json(const AppStatus& status);

// True when `request` names one of the 16 commands: it is then answered,
// now or by a task. False leaves the request untouched.
bool invoke_handler(tw::shell::Request& request);

// Unminimizes, shows and focuses the window `main`, when there is one.
void open_settings(tw::shell::App& app);

// Waits for one engine answer on the calling thread (the blocking pool):
// "media sessions did not respond" after the timeout (the app's
// `engine_reply_timeout`, 3 s), or at once when the
// engine dropped the reply sender.
template <class T>
tw::Result<T> wait_reply(tw::OneshotReceiver<T>& reply,
                         std::chrono::steady_clock::duration timeout) {
  tw::Recv<T> got = reply.recv_until(std::chrono::steady_clock::now() + timeout);
  if (got.status != tw::RecvStatus::Value) return tw::fail("media sessions did not respond");
  return std::move(*got.value);
}

}  // namespace tunewell
