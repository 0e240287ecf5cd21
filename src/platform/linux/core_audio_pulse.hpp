// The audio hardware layer over a PulseAudio server (PipeWire's pulse server
// speaks the same protocol):
//
//   output device   a sink that is not one of our taps; its UID is the sink
//                   name, the default output device is the server's default
//                   sink
//   process object  one playback stream (sink input) of a client process:
//                   its pid, an identifier, running = not corked
//   process tap     a null sink "Orvane volume: {label}" that the covered
//                   streams are moved to (so they no longer reach the
//                   output); its UID is the sink name; destroying the tap
//                   moves them back to where they came from
//   aggregate       the tap's monitor recorded and played on the output
//   device          sink; started, it calls its IOProc on the IO thread
//                   with each recorded block and the room to play it
//
// All server work runs on one threaded main loop (the IO thread); calls
// lock it, send their requests and wait at most `timeout` for the answers.
// A failed request answers the server's error number (PA_ERR_*) as the
// status; no server at all, or one that stops answering, answers
// kAudioHardwareNotRunningError. The connection is made on first use and
// made again after it broke.
//
// Null sinks outlive the client that loaded them, so every tap this object
// made is removed by `end_all`, by the destructor and, for the one made by
// `process_core_audio`, when the process exits. For an end that runs no
// code (SIGKILL, a crash), the first tap starts a reaper program that waits
// for this process to go and then removes what it left. Taps whose process
// and reaper were both killed are removed by the next connection of any
// instance, or at the app's start by `remove_left_volume_taps_in_background`.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/core_audio.hpp"
#include "support/process.hpp"

namespace tunewell::core_audio {

namespace pulse_detail {
class Requests;
struct Outcome;
}  // namespace pulse_detail

// Tap sinks are named "{prefix}{pid}.{n}".
inline constexpr const char* kTapSinkPrefix = "tunewell_volume.";

struct PulseOptions {
  std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's runtime folder)
  std::chrono::milliseconds timeout{5000};
  // Started with the first tap as {reaper, kReaperCommand, pid, fd, server}
  // where fd is a pipe that ends with this process; empty: none.
  std::string reaper;
};

inline constexpr const char* kReaperCommand = "--remove-volume-taps";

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
  // refuses new taps from then on; a started reaper is let go and waited
  // for. Any thread.
  void end_all();

  // Removes the taps that the process `pid` left on the server.
  void remove_taps_of(int32_t pid);

  // Removes the taps whose process has ended; a connection it had to make
  // is closed again.
  void remove_left_taps();

 private:
  struct Process {
    uint32_t input = PA_INVALID_INDEX;  // sink input
    int32_t pid = 0;
    std::string bundle_id;
    bool running = false;
    uint32_t sink = PA_INVALID_INDEX;
  };
  struct Device {
    uint32_t sink = PA_INVALID_INDEX;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map map{};
  };
  struct Tap {
    std::string sink_name;
    uint32_t module = PA_INVALID_INDEX;
    std::string monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::map<uint32_t, std::string> origins;  // sink input -> the sink it came from
  };
  struct Aggregate;
  class Locked;
  struct Snapshot {
    std::string default_sink;
    std::map<uint32_t, std::string> sink_names;  // every sink, taps included
    std::map<uint32_t, Device> devices;          // by sink index
    std::map<uint32_t, Process> processes;       // by sink input index
  };

  // Each needs the main loop locked. Only connect_locked drops a broken
  // connection (and with it every object), so call it before looking
  // anything up.
  OSStatus connect_locked();
  void drop_context_locked();
  bool wait_locked(const std::function<bool()>& done);
  OSStatus finish_locked(pulse_detail::Requests& requests, const pulse_detail::Outcome& outcome);
  OSStatus refresh_locked();
  const Process* process_locked(AudioObjectID object) const;
  const Device* device_locked(AudioObjectID object) const;
  const Device* device_named_locked(const std::string& name) const;
  OSStatus destroy_tap_locked(const Tap& tap);
  void unload_locked(uint32_t module);
  void stop_locked(Aggregate& aggregate);
  // The aggregate device `device` with the IOProc `id`, else the status.
  OSStatus registered_locked(AudioObjectID device, AudioDeviceIOProcID id, Aggregate*& aggregate);
  // Removes the taps whose owner's pid `wanted` answers true for.
  void sweep_locked(const std::function<bool(int32_t owner)>& wanted);
  void start_reaper_locked();
  AudioObjectID object_id(int kind, uint32_t index);

  const PulseOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;

  // Everything below is guarded by the main loop's lock.
  pa_context* context_ = nullptr;
  bool ended_ = false;
  bool stalled_ = false;  // a request went unanswered: connect afresh
  Snapshot snapshot_;
  bool listed_ = false;  // the snapshot was taken for a list's size
  AudioObjectID next_id_ = 2;
  uint32_t next_tap_ = 1;
  std::unique_ptr<tw::Child> reaper_;
  int reaper_fd_ = -1;                                     // the write end of the reaper's pipe
  std::map<std::pair<int, uint32_t>, AudioObjectID> ids_;  // (kind, server index)
  std::map<AudioObjectID, std::pair<int, uint32_t>> objects_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
};

// The process's own instance, made on first use and ended at exit.
std::shared_ptr<PulseCoreAudio> process_core_audio();
// Sets the reaper program of that instance; before its first use.
void use_tap_reaper(std::string program);

// The process's instance removes, on a helper thread (joined when the app
// ends), the taps of processes that have ended.
void remove_left_volume_taps_in_background();

// The reaper's body: waits for `fd` to end, then removes the taps of `pid`
// from `server` (empty: the default one). Answers the exit status.
int run_tap_reaper(int32_t pid, int fd, const std::string& server);

// Module arguments for a null sink whose description is `description`,
// quoted so that any text survives both the module argument and the
// property list parsers.
std::string null_sink_arguments(const std::string& sink_name, const std::string& description,
                                const pa_sample_spec& spec);

}  // namespace tunewell::core_audio
