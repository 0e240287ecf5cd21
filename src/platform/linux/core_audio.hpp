// The audio hardware layer the per-app volume mixer talks to, shaped after
// Core Audio's object model: a system object, output devices with UIDs,
// process objects (the audio clients), process taps, private aggregate
// devices and IOProcs that a device calls on its own IO thread with one
// input and one output buffer list.
//
// Calls answer an OSStatus: 0 for success, else a four-character code.
// `pulse_core_audio` backs this with a PulseAudio server; tests use fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tunewell::core_audio {

using OSStatus = int32_t;
using AudioObjectID = uint32_t;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
constexpr OSStatus status_of(const char (&code)[5]) {
  return static_cast<OSStatus>(fourcc(code));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Property selectors, scopes and elements.
constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourcc("prs#");
constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
constexpr uint32_t kAudioProcessPropertyPID = fourcc("ppid");
constexpr uint32_t kAudioProcessPropertyBundleID = fourcc("pbid");
constexpr uint32_t kAudioProcessPropertyIsRunningOutput = fourcc("piro");
constexpr uint32_t kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr uint32_t kAudioTapPropertyUID = fourcc("tuid");
constexpr uint32_t kAudioTapPropertyDescription = fourcc("tdsc");
constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kAudioObjectPropertyScopeGlobal;
  uint32_t element = kAudioObjectPropertyElementMain;
};

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = status_of("stop");
constexpr OSStatus kAudioHardwareUnspecifiedError = status_of("what");
constexpr OSStatus kAudioHardwareUnknownPropertyError = status_of("who?");
constexpr OSStatus kAudioHardwareBadPropertySizeError = status_of("!siz");
constexpr OSStatus kAudioHardwareIllegalOperationError = status_of("nope");
constexpr OSStatus kAudioHardwareBadObjectError = status_of("!obj");
constexpr OSStatus kAudioHardwareBadDeviceError = status_of("!dev");
constexpr OSStatus kAudioHardwareUnsupportedOperationError = status_of("unop");

// What a call that answers kAudioHardwareNotRunningError means here.
inline constexpr const char* kSoundServerMissing = "the PulseAudio sound server is not running";

// A string-valued property is read as a CFStringRef that the caller owns and
// hands back to CFRelease. The bytes are meant to be UTF-8 but come from
// other programs, so they may not be.
struct CFString {
  std::string bytes;
};
using CFStringRef = const CFString*;
inline void CFRelease(CFStringRef string) {
  delete string;
}

// Dictionaries and arrays of descriptions: ordered JSON values.
using CFDictionary = tw::json::Value;

// What a process tap takes: the process objects it covers, and how their
// own output behaves while the tap lives. A stereo mixdown tap gives two
// channels; a device tap keeps the format and channel layout of the device
// `device_uid` (the streams' own channels, as that device would get them).
// `bundle_ids` also covers processes with one of those bundle IDs that are
// not listed, those that start later included, from their first sample.
constexpr int CATapMuted = 1;  // the processes' own audio does not reach the output
struct CATapDescription {
  std::vector<AudioObjectID> processes;
  std::vector<std::string> bundle_ids;
  bool stereo_mixdown = false;
  std::string device_uid;
  int stream = 0;
  std::string name;
  bool is_private = false;
  int mute_behavior = 0;

  static CATapDescription initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription description;
    description.processes = std::move(processes);
    description.stereo_mixdown = true;
    return description;
  }
  static CATapDescription initWithProcesses(std::vector<AudioObjectID> processes,
                                            std::string device_uid, int stream) {
    CATapDescription description;
    description.processes = std::move(processes);
    description.device_uid = std::move(device_uid);
    description.stream = stream;
    return description;
  }
};

// Buffers handed to an IOProc: 32-bit float samples, interleaved within a
// buffer by its channel count.
struct AudioBuffer {
  uint32_t number_channels = 0;
  uint32_t data_byte_size = 0;
  void* data = nullptr;
};
struct AudioBufferList {
  uint32_t number_buffers = 0;
  AudioBuffer* buffers = nullptr;
};
struct AudioTimeStamp {
  double sample_time = 0;  // frames since the device started
};

// Called when a property that a listener was added for may have changed;
// never on an IO thread, never with a lock of the layer held.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, uint32_t count,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* client_data);

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input,
                                       const AudioTimeStamp* input_time, AudioBufferList* output,
                                       const AudioTimeStamp* output_time, void* client_data);
struct IOProcRecord;
using AudioDeviceIOProcID = IOProcRecord*;

// The calls the mixer makes. Any thread; a device's IOProc runs on that
// device's IO thread, never on the caller's. A call that fails leaves its
// out-parameters as they were.
class CoreAudio {
 public:
  virtual ~CoreAudio() = default;

  virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  uint32_t* size) = 0;
  // `io_size` gives the room at `data` and comes back as the bytes written.
  virtual OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              uint32_t* io_size, void* data) = 0;

  // Settable: a tap's kAudioTapPropertyDescription (`data` a
  // `const CATapDescription*`), which changes what a live tap covers in place.
  virtual OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              uint32_t size, const void* data) = 0;
  // The system object's kAudioHardwarePropertyProcessObjectList and
  // kAudioHardwarePropertyDefaultOutputDevice can be listened to.
  virtual OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioObjectPropertyListenerProc listener,
                                                  void* client_data) = 0;
  virtual OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     AudioObjectPropertyListenerProc listener,
                                                     void* client_data) = 0;

  virtual OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                 AudioObjectID* tap) = 0;
  virtual OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) = 0;

  // Keys: "name", "uid", "master" (the clocking device's UID), "private",
  // "tapautostart", "subdevices" ([{"uid"}]), "taps" ([{"uid", "drift"}]).
  virtual OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                      AudioObjectID* device) = 0;
  virtual OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) = 0;

  virtual OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                             void* client_data, AudioDeviceIOProcID* id) = 0;
  virtual OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  // Once Stop returns, the IOProc is not running and is not called again.
  virtual OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) = 0;
};

}  // namespace tunewell::core_audio
