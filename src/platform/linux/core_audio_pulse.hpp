// The audio hardware layer over a PulseAudio server (PipeWire's pulse server
// speaks the same protocol):
//
//   output device   a sink that is not one of our taps; its UID is the sink
//                   name, the default output device is the server's default
//                   sink
//   process object  a client process with playback streams (sink inputs),
//                   by pid (by client when it gives none): its pid, an
//                   identifier, running = one of its streams is not corked
//   process tap     what the tap covers (processes, bundle ids) and its UID;
//                   it takes nothing away until an aggregate device plays it
//   aggregate       plays the tap: per output, a null sink "Orvane volume:
//   device          {label}" in that output's format and channel map, its
//                   monitor recorded and played on the output through the
//                   IOProc. Started, it builds and starts that path first and
//                   only then moves the covered streams onto the null sink;
//                   stopped, it moves them back to their output and only then
//                   ends the path
//
// Streams are followed as the server announces them: a new stream of a
// covered process (or bundle id) is moved onto the tap before it plays, and
// a covered stream that someone moves to another output keeps its tap there
// (a path for that output is made). Listeners of the process list and of
// the default output hear of each change.
//
// All server work runs on one threaded main loop (the IO thread); calls
// lock it, send their requests and wait at most `timeout` for the answers.
// Announcements are acted on by a thread of their own ("audio-events"),
// which also calls the listeners, without any lock of the layer. A failed
// request answers the server's error number (PA_ERR_*) as the status; no
// server at all, or one that stops answering, answers
// kAudioHardwareNotRunningError. The connection is made on first use and
// made again after it broke.
//
// Null sinks outlive the client that loaded them, so every tap this object
// made is removed by `end_all`, by the destructor and, for the one made by
// `process_core_audio`, when the process exits. For an end that runs no
// code (SIGKILL, a crash), the first tap starts a guard process, which
// carries no name of the app (a kill by the app's name leaves it), waits
// for this process to go and then removes what it left: the server moves
// the streams of a removed sink to the default output. Taps whose process
// and guard were both killed are removed by the next connection of any
// instance, at the app's start by `remove_left_volume_taps_in_background`,
// and by `tunewell --remove-volume-taps`.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/core_audio.hpp"
#include "support/process.hpp"
#include "support/thread.hpp"

namespace tunewell::core_audio {

namespace pulse_detail {
class Requests;
struct Outcome;
}  // namespace pulse_detail

// Tap sinks are named "{prefix}{pid}.{n}" (and "{prefix}{pid}.{n}.{k}" for
// a tap's further outputs).
inline constexpr const char* kTapSinkPrefix = "tunewell_volume.";

struct PulseOptions {
  std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's runtime folder)
  std::chrono::milliseconds timeout{5000};
  // The program started with the first tap as {guard, kGuardCommand, pid,
  // fd, server} (argv[0] the guard's path) where fd is a pipe that ends with
  // this process; empty: none.
  std::string guard;
};

// The guard's command, and the command that removes by hand the taps of
// ended processes.
inline constexpr const char* kGuardCommand = "--guard-volume-taps";
inline constexpr const char* kRemoveCommand = "--remove-volume-taps";

class PulseCoreAudio final : public CoreAudio {
 public:
  explicit PulseCoreAudio(PulseOptions options = {});
  ~PulseCoreAudio() override;
  PulseCoreAudio(const PulseCoreAudio&) = delete;
  PulseCoreAudio& operator=(const PulseCoreAudio&) = delete;

  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          uint32_t* size) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, uint32_t* io_size,
                                      void* data) override;
  OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, uint32_t size,
                                      const void* data) override;
  OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc listener,
                                          void* client_data) override;
  OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc listener,
                                             void* client_data) override;
  OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                         AudioObjectID* tap) override;
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) override;
  OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                              AudioObjectID* device) override;
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) override;
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                     void* client_data, AudioDeviceIOProcID* id) override;
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) override;

  // Stops every device, removes every tap (its streams moved back) and
  // refuses new taps from then on; a started guard is let go and waited
  // for. Any thread.
  void end_all();

  // Removes the taps that the process `pid` left on the server.
  void remove_taps_of(int32_t pid);

  // Removes the taps whose process has ended; answers how many. A
  // connection it had to make is closed again.
  int remove_left_taps();

 private:
  struct Stream {
    uint32_t index = PA_INVALID_INDEX;  // sink input
    std::string process;                // the identity of its process
    int32_t pid = 0;
    std::string bundle_id;
    bool corked = false;
    uint32_t sink = PA_INVALID_INDEX;
  };
  struct Process {
    int32_t pid = 0;
    std::string bundle_id;  // its first stream's
    bool running = false;
  };
  struct Device {
    uint32_t sink = PA_INVALID_INDEX;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map map{};
  };
  struct Tap {
    std::string uid;  // the name of its first null sink
    std::string name;
    bool stereo = false;
    std::string device_uid;
    std::set<std::string> processes;  // identities
    std::set<std::string> bundle_ids;
    AudioObjectID aggregate = kAudioObjectUnknown;  // the started device that plays it
  };
  struct Route;
  struct Aggregate;
  struct Listener {
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  class Locked;
  struct Snapshot {
    std::string default_sink;
    bool pipewire = false;                       // PipeWire's pulse server
    std::map<uint32_t, std::string> sink_names;  // every sink, taps included
    std::map<uint32_t, Device> devices;          // by sink index
    std::map<uint32_t, Stream> streams;          // by sink input index
    std::map<std::string, Process> processes;    // by identity
  };

  // Each needs the main loop locked. Only connect_locked drops a broken
  // connection (and with it every object), so call it before looking
  // anything up.
  OSStatus connect_locked();
  void drop_context_locked();
  bool wait_locked(const std::function<bool()>& done);
  // Lets the loop run for `time` (the lock is released meanwhile).
  void pause_locked(std::chrono::milliseconds time);
  OSStatus finish_locked(pulse_detail::Requests& requests, const pulse_detail::Outcome& outcome);
  OSStatus refresh_locked();
  const Process* process_locked(AudioObjectID object) const;
  const Device* device_locked(AudioObjectID object) const;
  const Device* device_named_locked(const std::string& name) const;
  void unload_locked(uint32_t module);
  // Whether `tap` covers `stream`.
  static bool covers(const Tap& tap, const Stream& stream);
  static Stream stream_of(const pa_sink_input_info& info);
  // IO thread: a stream the server has just announced goes onto the path
  // of a tap that covers it at once, before it plays, when that path
  // exists (else the events thread places it).
  void take_new_stream_locked(const Stream& stream);
  void ask_new_stream_locked(uint32_t index);
  // The aggregate device `device` with the IOProc `id`, else the status.
  OSStatus registered_locked(AudioObjectID device, AudioDeviceIOProcID id, Aggregate*& aggregate);

  // Paths and moves of a started aggregate.
  OSStatus start_locked(Aggregate& aggregate, const Tap& tap);
  void stop_locked(Aggregate& aggregate);
  // The path to `output` (a device name), made (corked) when missing.
  OSStatus route_locked(Aggregate& aggregate, const Tap& tap, const std::string& output,
                        Route*& made);
  void end_route_locked(Route& route);
  void set_running_locked(Route& route, bool running);
  // Moves the covered streams of the snapshot that are not placed yet onto
  // their paths, and the placed streams the tap no longer covers back.
  void place_locked(Aggregate& aggregate, const Tap& tap);
  // Moves `streams` and waits until the server has them where they were
  // sent (a server that moves them later is given up to the timeout).
  void move_locked(const std::vector<std::pair<uint32_t, std::string>>& streams);
  // Moves every stream of the sink `sink_name` to the default output, then
  // unloads `module`.
  void release_sink_locked(const std::string& sink_name, uint32_t module);

  // Announcements: noted on the IO thread, acted on by the events thread.
  void start_events_locked();
  void events_thread();
  void handle_events();
  void notify(uint32_t selector);

  // Removes the taps whose owner's pid `wanted` answers true for; answers
  // how many.
  int sweep_locked(const std::function<bool(int32_t owner)>& wanted);
  void start_guard_locked();
  AudioObjectID object_id(const std::string& key);

  const PulseOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  // One call (or one round of announcements) at a time, taken before the
  // loop's lock: a call that waits for the server lets the loop run, but no
  // other call in.
  std::mutex ops_mutex_;

  // Everything below is guarded by the main loop's lock.
  pa_context* context_ = nullptr;
  bool ended_ = false;
  bool stalled_ = false;  // a request went unanswered: connect afresh
  Snapshot snapshot_;
  bool listed_ = false;  // the snapshot was taken for a list's size
  AudioObjectID next_id_ = 2;
  uint32_t next_tap_ = 1;
  int swept_on_connect_ = 0;  // taps the latest connection removed
  std::unique_ptr<tw::Child> guard_;
  int guard_fd_ = -1;                         // the write end of the guard's pipe
  std::map<std::string, AudioObjectID> ids_;  // "d{sink}" / "p{identity}"
  std::map<AudioObjectID, std::string> objects_;
  // When each stream was last seen playing: the server pauses a stream it
  // moves for a moment, and a process keeps running output through that.
  std::map<uint32_t, std::chrono::steady_clock::time_point> played_at_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
  std::vector<uint32_t> new_streams_;      // announced, not handled yet
  std::vector<uint32_t> changed_streams_;  // likewise
  bool events_pending_ = false;            // of any kind, the process list's included
  bool output_changed_ = false;

  // The events thread and the listeners, under their own lock (never held
  // while the loop is locked by the same thread, nor across a listener).
  std::mutex events_mutex_;  // after ops_mutex_ and the loop's lock
  std::condition_variable events_wake_;
  bool events_stop_ = false;
  bool events_signalled_ = false;
  tw::Thread events_;
  std::vector<Listener> listeners_;
};

// The process's own instance, made on first use and ended at exit.
std::shared_ptr<PulseCoreAudio> process_core_audio();
// Sets the guard program of that instance; before its first use.
void use_tap_guard(std::string program);

// The process's instance removes, on a helper thread (joined when the app
// ends), the taps of processes that have ended.
void remove_left_volume_taps_in_background();

// The guard's body: waits for `fd` to end, then removes the taps of `pid`
// from `server` (empty: the default one). Answers the exit status.
int run_tap_guard(int32_t pid, int fd, const std::string& server);

// `tunewell --remove-volume-taps`: removes the taps of ended processes from
// the default server, says what it did and answers the exit status.
int run_remove_left_taps();

// Module arguments for a null sink whose description is `description`, in
// the format and channel map given, the description quoted so that any text
// survives both the module argument and the property list parsers.
// PipeWire's server (`pipewire`) reads quotes but no escapes: there the
// description's quote marks become typographic ones.
std::string null_sink_arguments(const std::string& sink_name, const std::string& description,
                                const pa_sample_spec& spec, const pa_channel_map& map,
                                bool pipewire = false);

}  // namespace tunewell::core_audio
