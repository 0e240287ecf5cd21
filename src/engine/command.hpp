// The messages to the `media-engine` thread and how the thread is started.
//
// The thread owns every piece of media-session state; the shell's commands
// and the media-key tap reach it only through one unbounded channel of
// `EngineCommand`. A request that wants an answer carries the sending half of
// its own one-shot reply channel; an answer whose receiver has gone is
// dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/control.hpp"
#include "engine/session.hpp"
#include "engine/sources.hpp"
#include "settings.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/thread.hpp"

namespace tunewell {

enum class SkipDirection { Next, Prev };

template <class T>
using ReplySender = tw::OneshotSender<T>;

struct EngineCommand {
  // Every down and the up of next/previous, from the media-key tap.
  struct SkipKey {
    Instant at;  // when the key event happened (steady clock)
    SkipDirection direction = SkipDirection::Next;
    bool released = false;  // false: key-down, true: key-up
  };
  // The first down of play/pause, from the media-key tap.
  struct PlayPauseKey {};
  struct GetSessions {
    ReplySender<std::vector<Session>> reply;
  };
  struct GetNowPlaying {
    ReplySender<std::vector<NowPlaying>> reply;
  };
  // Answers nothing on success, else the error text.
  struct Control {
    ReplySender<std::optional<std::string>> reply;
    std::string app_id;
    ::tunewell::Control control;
  };
  // Answers an image source, or nothing.
  struct GetMediaArt {
    ReplySender<std::optional<std::string>> reply;
    std::string art_id;
  };
  struct Dismiss {
    std::string app_id;
  };
  // Ends the loop after the commands sent before it: the app is quitting.
  // Sent only by stop_engine.
  struct Stop {};

  using Message = std::variant<SkipKey, PlayPauseKey, GetSessions, GetNowPlaying, Control,
                               GetMediaArt, Dismiss, Stop>;

  template <class M>
  EngineCommand(M value) : message(std::move(value)) {}

  Message message;
};

using CommandSender = tw::Sender<EngineCommand>;
using CommandReceiver = tw::Receiver<EngineCommand>;

// Success, or the text why the engine could not start; sent exactly once.
using StartResult = tw::Result<void>;
using StartSender = tw::Sender<StartResult>;

// Runs on the engine thread at start and fills in the reader and the adapter
// (the backend's checks, unpacking and reader start). An error is the start
// result and ends the thread. Null: the engine runs without them.
using SourceOpener = std::function<tw::Result<void>(EngineSources& sources)>;

// Everything the engine thread is given at spawn.
struct EngineStart {
  StartSender started;
  CommandReceiver commands;
  std::shared_ptr<LiveSettings> settings;
  // Sources the shell already has: tabs, key poster, workspace, events.
  EngineSources sources;
  SourceOpener open_sources;
};

// The body of the thread `media-engine`: opens the sources, sends the start
// result, then runs the command loop until every sender of the command
// channel is gone or Stop arrives; the sources (the reader's child, the
// unpacked adapter) go with the thread.
void engine_thread_main(EngineStart start);

// Starts the thread `media-engine` running engine_thread_main; the caller
// then waits for the start result, and stops the thread (stop_engine)
// before anything the engine's sources use is destroyed. Fails with the
// system's text.
tw::Result<tw::Thread> start_engine_thread(EngineStart start);

// Ends the engine's loop after the commands sent before (through any
// sender of its channel) and joins the thread. Owner's thread only.
void stop_engine(tw::Thread& engine, const CommandSender& commands);

}  // namespace tunewell
