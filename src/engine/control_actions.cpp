/*
 * Carries out media actions on a session, whether they come from the page or from a media key. Ids
 * of tabs go to the tab source; for other ids check_current_app picks the reader or the adapter.
 * handle_control finds the session in a new snapshot and control_session dispatches on the action,
 * while handle_skip_key finds its own target and chooses between jumping and skipping. Seeks share
 * state.last_seek, which lets quick presses add up; play/pause, skips and speed changes clear it.
 * Outcomes are logged and handed to on_action, mostly through `reported`.
 */
#include "engine/control_actions.hpp"

#include <algorithm>
#include <cmath>

#include "engine/clients.hpp"
#include "engine/names.hpp"
#include "engine/sessions.hpp"
#include "support/log.hpp"

namespace tunewell {

namespace {

using std::chrono::nanoseconds;

constexpr const char* kTarget = "tunewell_lib::engine";
// How long after a seek a further relative seek builds on its target instead of on the reported
// position.
constexpr auto kAccumulate = std::chrono::milliseconds(2500);
constexpr int kPlayKey = 16;
constexpr int kNextKey = 17;
constexpr int kPrevKey = 18;

nanoseconds from_ms(uint64_t ms) {
  // The limit is 9,223,372,036,854 ms, about 292 years. Clamping first keeps both the signed cast
  // and the conversion to nanoseconds from overflowing.
  constexpr uint64_t kMaxMs = INT64_MAX / 1'000'000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxMs)));
}

// a + b for non-negative durations, at most the largest one.
nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return nanoseconds::max();
  return nanoseconds(sum);
}

uint64_t whole_ms(nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The last place a seek may land: a second before the end, none without a
// known, non-zero duration.
std::optional<nanoseconds> seek_end(const Session& session) {
  if (!session.duration_ms || *session.duration_ms == 0) return std::nullopt;
  // A 200,000 ms track ends seeks at 199 s; one of 600 ms gives 0 instead of -400 ms.
  return std::max(from_ms(*session.duration_ms) - std::chrono::seconds(1), nanoseconds(0));
}

TabAction verb(std::string action) {
  return TabAction{std::move(action), std::nullopt, std::nullopt};
}

// Looks only at the form of the id; whether the tab still exists shows when the request is made.
bool is_tab(const std::string& app_id) {
  return parse_tab_session_id(app_id).has_value();
}

tw::Result<void> tab_request(EngineState& state, const std::string& app_id, TabAction action) {
  if (!state.sources.tabs) return tw::fail("{} has no media session anymore", app_id);
  return state.sources.tabs->tab_request(app_id, action);
}

// The extension rejects actions it does not know with a schema error.
tw::Result<void> too_old_to(tw::Result<void> result, std::string_view what) {
  // Success and unrelated errors pass through unchanged. The match is on the error's wording, so
  // these two fragments must keep agreeing with what the extension sends.
  if (result) return result;
  const std::string& text = result.error();
  if (text.find("discriminator") != std::string::npos ||
      text.find("ZodError") != std::string::npos) {
    return tw::fail("the Lumbra extension is too old to {}", what);
  }
  return result;
}

tw::Result<void> adapter_override_command(EngineState& state, const std::string& bundle,
                                          unsigned command) {
  if (!state.sources.adapter) {
    return tw::Error{kNotCurrentApp};
  }
  // The commands sent from here are 2, 4 and 5, so the remainder leaves them as they are and the
  // text is a single digit.
  return state.sources.adapter->override_send(bundle, std::to_string(command % 10), std::nullopt);
}

// The reader's send; its own failure text goes to the log, the caller
// answers with `refused`.
tw::Result<void> reader_send(EngineState& state, unsigned command, const char* refused) {
  if (!state.sources.reader) return tw::Error{refused};
  if (auto sent = state.sources.reader->send(command); !sent) {
    TW_WARN(kTarget, "{}: {}", refused, sent.error());
    return tw::Error{refused};
  }
  return {};
}

void pass_key_through(EngineState& state, int key_code, std::string_view name) {
  if (state.sources.keys) state.sources.keys->post_media_key(key_code);
  const std::string summary = fmt::format("No media session, passed {} through", name);
  TW_INFO(kTarget, "{}: {}", "-", summary);
  // There is no session to name, so app id and title are left empty.
  if (state.on_action) state.on_action(ActionReport{summary, std::nullopt, std::nullopt});
}

// Runs an action and reports its success or failure summary.
tw::Result<void> reported(EngineState& state, const Session& session, tw::Result<void> result,
                          const std::string& success, std::string_view failure) {
  // An empty success text means that success is not reported here: seek_to writes its own summary,
  // and bringing a tab to the front needs none. The result is returned unchanged, so callers can
  // pass it straight on.
  if (result) {
    if (!success.empty()) report_action(state, session.app_id, session.title, success);
  } else {
    // The pattern arrives at run time, so fmt cannot check it while compiling; a malformed one, or
    // one with more than a single placeholder, throws when the failure is reported.
    report_action(state, session.app_id, session.title,
                  fmt::format(fmt::runtime(failure), result.error()));
  }
  return result;
}

std::optional<std::string> error_of(const tw::Result<void>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace

// The first matching rule wins, so the order of the rules matters. A rule for "player" matches
// "org.example.Player", since both sides are lowered and a substring is enough. If that rule sets
// 30 seconds back and nothing forward, the forward step comes from the general settings.
SeekSteps seek_steps_for_app(const Settings& settings, std::string_view app_id) {
  const std::string id = lower_case(app_id);
  for (const AppRule& rule : settings.rules) {
    const std::string_view app = trim(rule.app);
    // An empty text is found in every id, so a blank rule would otherwise apply to all apps and
    // hide the rules after it.
    if (app.empty()) continue;
    if (id.find(lower_case(app)) == std::string::npos) continue;
    return SeekSteps{rule.back_seconds.value_or(settings.back_seconds),
                     rule.forward_seconds.value_or(settings.forward_seconds), rule.mode};
  }
  return SeekSteps{settings.back_seconds, settings.forward_seconds, RuleMode::Seek};
}

void report_action(EngineState& state, const std::string& app_id, const std::string& title,
                   const std::string& summary) {
  TW_INFO(kTarget, "{}: {}", app_id, summary);
  if (state.on_action) state.on_action(ActionReport{summary, app_id, title});
}

tw::Result<void> play_pause_client(EngineState& state, const std::string& app_id) {
  auto path = check_current_app(state, app_id);
  if (!path) return std::move(path).take_error();
  // This tests the optional inside the successful result: empty selects the reader, a bundle
  // selects the adapter.
  if (!*path) {
    return reader_send(state, 2, "the now-playing app refused play/pause");
  }
  return adapter_override_command(state, **path, 2);
}

tw::Result<void> skip_track(EngineState& state, const Session& session, SkipDirection direction) {
  // The remembered target belongs to the track being left. It is dropped before sending, so it is
  // gone even when the skip fails.
  state.last_seek.reset();
  const bool next = direction == SkipDirection::Next;
  tw::Result<void> result;
  if (is_tab(session.app_id)) {
    result = tab_request(state, session.app_id, verb(next ? "next" : "previous"));
  } else if (auto path = check_current_app(state, session.app_id); !path) {
    result = std::move(path).take_error();
  } else if (!*path) {
    result = reader_send(state, next ? 4 : 5, "the now-playing app refused the skip");
  } else {
    result = adapter_override_command(state, **path, next ? 4 : 5);
  }
  return reported(state, session, std::move(result), next ? "Next track" : "Previous track",
                  "Skip failed: {}");
}

// An empty optional means that no seek was tried, because the session cannot seek or has no known
// position; a failed attempt comes back as a result holding an error. handle_skip_key relies on
// the difference to decide whether to skip the track instead.
std::optional<tw::Result<void>> seek_relative(EngineState& state, const Session& session,
                                              bool forwards, uint32_t seconds, Instant now) {
  if (!session.can_seek) return std::nullopt;
  nanoseconds base;
  // A target remembered for another app is ignored, so switching sessions starts again from the
  // reported position.
  const LastSeek* last =
      state.last_seek && state.last_seek->app_id == session.app_id ? &*state.last_seek : nullptr;
  // Key events carry their own time and may be handled late; one that is not after the last seek
  // counts as no time passed.
  const nanoseconds since_last = last && now > last->at ? now - last->at : nanoseconds(0);
  if (last && since_last < kAccumulate) {
    // Builds on the last target because the reported position may lag behind a seek. From 60 s, a
    // 10 s jump leads to 70 s; a second press 1 s later gives 70 + 1 + 10 = 81 s if the session
    // was playing, or 80 s if paused. From 2.5 s on, the reported position is used again.
    base = saturating_add(last->target, last->was_playing ? since_last : nanoseconds(0));
  } else if (session.position_ms) {
    base = from_ms(*session.position_ms);
  } else {
    return std::nullopt;
  }
  // A 32-bit count is at most about 4.3 billion seconds and nanoseconds hold about 9.2 billion, so
  // neither this conversion nor the subtraction below can overflow.
  const nanoseconds jump = std::chrono::seconds(seconds);
  nanoseconds target =
      forwards ? saturating_add(base, jump) : std::max(base - jump, nanoseconds(0));
  // Applied in both directions, so a jump back from beyond the limit also lands no later than a
  // second before the end.
  if (auto end = seek_end(session)) target = std::min(target, *end);
  const auto whole_seconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(target).count());
  // Shows the step asked for but the place reached: 30 s forward from 190 s in a 200 s track reads
  // as +30 s with the time for 199 s.
  const std::string summary =
      fmt::format("{}{} s → {}", forwards ? "+" : "\u2212", seconds, time_text(whole_seconds));
  return seek_to(state, session, target, now, summary);
}

// Expects a target already limited by the caller, as no range check is made here. Each path takes
// its own unit: whole milliseconds for tabs, microseconds for the reader and fractional seconds
// for the adapter.
tw::Result<void> seek_to(EngineState& state, const Session& session, nanoseconds target,
                         Instant now, const std::string& summary) {
  tw::Result<void> result;
  if (is_tab(session.app_id)) {
    result = tab_request(state, session.app_id, TabAction{"seek", whole_ms(target), std::nullopt});
  } else if (auto path = check_current_app(state, session.app_id); !path) {
    result = std::move(path).take_error();
  } else if (!*path) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(target).count();
    // The seek counts as done either way; a failure only goes to the log.
    if (state.sources.reader) {
      if (auto sought = state.sources.reader->seek(static_cast<uint64_t>(us)); !sought) {
        TW_WARN(kTarget, "the now-playing app's seek failed: {}", sought.error());
      }
    }
  } else {
    const double seconds = std::chrono::duration<double>(target).count();
    // check_current_app returns a bundle only while the adapter exists, so the pointer needs no
    // further test.
    result = state.sources.adapter->override_send(**path, "0", seconds);
  }
  // Returns before last_seek is updated, so the next press does not build on a place that was
  // never reached.
  if (!result) return reported(state, session, std::move(result), "", "Seek failed: {}");
  state.last_seek = LastSeek{session.app_id, target, now, session.playing};
  report_action(state, session.app_id, session.title, summary);
  return result;
}

// The session is looked up anew for each request, since the page may name one that has ended. That
// case is answered with an error text but not reported as an action.
std::optional<std::string> handle_control(EngineState& state, const std::string& app_id,
                                          const Control& control, Instant now) {
  const std::vector<Session> sessions = sessions_snapshot(state);
  auto found = std::find_if(sessions.begin(), sessions.end(),
                            [&](const Session& s) { return s.app_id == app_id; });
  if (found == sessions.end()) return fmt::format("{} has no media session anymore", app_id);
  return control_session(state, *found, control, now);
}

std::optional<std::string> control_session(EngineState& state, const Session& session,
                                           const Control& control, Instant now) {
  const std::string& app_id = session.app_id;
  const bool tab = is_tab(app_id);

  // The lambda is compiled once per alternative, and `if constexpr` drops the branches that would
  // use fields it lacks. A new alternative of Control lands in the last branch, where the
  // static_assert stops the build.
  return std::visit(
      [&](const auto& c) -> std::optional<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, control::PlayPause>) {
          state.last_seek.reset();
          tw::Result<void> result;
          if (tab) {
            // Tabs have separate play and pause actions, so the tab's present state is read to
            // choose one. A tab that is not found counts as not playing and is sent "play".
            const std::optional<TabSession> found_tab =
                state.sources.tabs ? find_tab(state.sources.tabs->tab_snapshot(), app_id)
                                   : std::nullopt;
            const bool tab_playing = found_tab && found_tab->tab.playing;
            result = tab_request(state, app_id, verb(tab_playing ? "pause" : "play"));
          } else {
            result = play_pause_client(state, app_id);
          }
          return error_of(reported(state, session, std::move(result),
                                   session.playing ? "Paused" : "Playing",
                                   "Play/pause failed: {}"));
        } else if constexpr (std::is_same_v<C, control::Next> ||
                             std::is_same_v<C, control::Previous>) {
          const auto direction =
              std::is_same_v<C, control::Next> ? SkipDirection::Next : SkipDirection::Prev;
          return error_of(skip_track(state, session, direction));
        } else if constexpr (std::is_same_v<C, control::Back> ||
                             std::is_same_v<C, control::Forward>) {
          const SeekSteps steps = seek_steps_for_app(state.settings(), app_id);
          constexpr bool forwards = std::is_same_v<C, control::Forward>;
          auto result =
              seek_relative(state, session, forwards, forwards ? steps.forward : steps.back, now);
          // The empty optional becomes an answer to the page only; no action is reported, because
          // nothing was sent.
          if (!result) return fmt::format("{} can't seek", app_id);
          return error_of(*result);
        } else if constexpr (std::is_same_v<C, control::SeekTo>) {
          if (!session.can_seek) return fmt::format("{} can't seek", app_id);
          nanoseconds target = from_ms(c.position_ms);
          // Asking for 500 s in a 200 s track seeks to 199 s. With an unknown duration the
          // requested position goes through unlimited.
          if (auto end = seek_end(session)) target = std::min(target, *end);
          const std::string summary = fmt::format("→ {}", time_text(whole_ms(target) / 1000));
          return error_of(seek_to(state, session, target, now, summary));
        } else if constexpr (std::is_same_v<C, control::SetRate>) {
          // Must come before the clamp, which would hand NaN through unchanged and turn infinity
          // into 3.0.
          if (!std::isfinite(c.rate)) return std::string("not a playback speed");
          // Ends a run of added-up seeks; the next relative seek starts from the reported
          // position.
          state.last_seek.reset();
          // A request for 10 becomes 3 and one for 0.1 becomes 0.5; the summary shows the limited
          // value.
          const double rate = std::clamp(c.rate, 0.5, 3.0);
          tw::Result<void> result =
              tab ? too_old_to(tab_request(state, app_id, TabAction{"setRate", std::nullopt, rate}),
                               "change speed")
                  : tw::fail("{} can't change speed", app_id);
          return error_of(reported(state, session, std::move(result),
                                   fmt::format("Speed {}×", format_rate(rate)),
                                   "Speed change failed: {}"));
        } else if constexpr (std::is_same_v<C, control::Focus>) {
          tw::Result<void> result =
              tab ? too_old_to(tab_request(state, app_id, verb("focus")), "bring tabs to the front")
                  : tw::fail("{} can't be brought to the front here", app_id);
          return error_of(reported(state, session, std::move(result), "",
                                   "Couldn't bring it to the front: {}"));
        } else {
          static_assert(std::is_same_v<C, control::Select>);
          // Selecting the pinned session again releases it, and selecting another moves the pin
          // there directly.
          const bool unpin = state.pinned == app_id;
          if (unpin) {
            state.pinned.reset();
          } else {
            state.pinned = app_id;
          }
          // Cleared when pinning and when releasing, so nothing noted about the former pin carries
          // over to the next.
          state.pinned_unseen_since.reset();
          report_action(
              state, app_id, session.title,
              unpin ? "The media keys follow what's playing" : "The media keys act on this");
          return std::nullopt;
        }
      },
      control);
}

void handle_skip_key(EngineState& state, Gesture gesture, SkipDirection direction, Instant now) {
  const std::optional<Session> target = skip_key_target(state, now);
  const bool next = direction == SkipDirection::Next;
  if (!target) {
    pass_key_through(state, next ? kNextKey : kPrevKey, next ? "Next" : "Prev");
    return;
  }
  const SeekSteps steps = seek_steps_for_app(state.settings(), target->app_id);
  // An episode overrides the mode of a matching rule, but the step lengths still come from that
  // rule.
  const RuleMode mode = target->episode ? RuleMode::Seek : steps.mode;
  // The two comparisons must agree: in Seek mode a tap jumps and the other gesture skips, while in
  // the other mode a tap skips and the other gesture jumps.
  const bool jump = (mode == RuleMode::Seek) == (gesture == Gesture::Tap);
  if (jump) {
    auto result = seek_relative(state, *target, next, next ? steps.forward : steps.back, now);
    // Any attempted seek ends here, even a failed one, so one key press cannot both seek and
    // change the track. Only a session that could not be seeked at all goes on to the skip.
    if (result) return;
  }
  (void)skip_track(state, *target, direction);
}

void pass_play_pause_through(EngineState& state) {
  pass_key_through(state, kPlayKey, "play/pause");
}

}  // namespace tunewell
