// An audio layer in memory for the mixer's logic: process objects, one
// output device, and the taps, aggregate devices and IOProcs the mixer makes,
// with every call recorded and any call made to fail.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sources.hpp"
#include "platform/linux/core_audio.hpp"

namespace tunewell::testing {

using namespace core_audio;

// Taps and aggregate devices draw their ids from one counter, next_id, so a tap and an aggregate
// never share one. A test fills processes, output and failing, lets the mixer run against this
// class, then looks at calls, taps and aggregates. Nothing here is locked.
class FakeCoreAudio final : public CoreAudio {
 public:
  struct Process {
    std::optional<int32_t> pid;  // none: the read fails
    std::optional<std::string> bundle_id;
    bool running = false;
  };
  struct Tap {
    CATapDescription description;
    std::string uid;
  };
  struct Aggregate {
    CFDictionary description;
    AudioDeviceIOProc proc = nullptr;
    void* client_data = nullptr;
    bool started = false;
  };

  std::map<AudioObjectID, Process> processes;  // listed in id order
  AudioObjectID output = 900;                  // 0: none
  std::map<AudioObjectID, std::string> device_uids{{900, "speakers"}, {901, "headphones"}};
  // When false, reading a tap's UID still succeeds but hands out a null string.
  bool tap_has_uid = true;
  // The key is the name exactly as it is put in calls, so a property call needs its selector's
  // four characters too. An entry stays in force until the test removes it. The destroy and stop
  // calls record their name but ignore a status set here.
  std::map<std::string, OSStatus> failing;  // call name -> status

  std::vector<std::string> calls;  // names of the calls, in order
  std::map<AudioObjectID, Tap> taps;
  struct Listener {
    uint32_t selector;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  std::vector<Listener> listeners;
  std::map<AudioObjectID, Aggregate> aggregates;
  AudioObjectID next_id = 1000;

  // Calls other than property reads, in order.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      // The prefix also matches AudioObjectSetPropertyData, so a new description for a tap doesn't
      // show up here; look for it in calls or with count().
      if (c.rfind("AudioObject", 0) != 0) out.push_back(c);
    }
    return out;
  }
  std::size_t count(const std::string& call) const {
    std::size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
  // The live tap's IOProc client data (its TapState) for the one aggregate.
  void* only_client_data() const {
    // Destroying the IOProc clears only proc, so the client data can still be read here until the
    // aggregate itself goes.
    return aggregates.size() == 1 ? aggregates.begin()->second.client_data : nullptr;
  }

  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          uint32_t* size) override {
    if (OSStatus status = call("AudioObjectGetPropertyDataSize")) return status;
    // Only the process list has a size to ask for. At four bytes an id, three processes make *size
    // 12.
    if (object != kAudioObjectSystemObject ||
        address.selector != kAudioHardwarePropertyProcessObjectList) {
      return kAudioHardwareUnknownPropertyError;
    }
    *size = static_cast<uint32_t>(processes.size() * 4);
    return 0;
  }

  OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, uint32_t* io_size,
                                      void* data) override {
    const std::string name = "AudioObjectGetPropertyData " + selector_text(address.selector);
    if (OSStatus status = call(name)) return status;
    if (object == kAudioObjectSystemObject) {
      if (address.selector == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (const auto& [id, process] : processes) ids.push_back(id);
        // The caller's buffer sets the limit, since processes may have been added after it asked
        // for the size: three processes and room for 8 bytes give the two lowest ids and leave
        // *io_size at 8.
        const std::size_t n = std::min<std::size_t>(ids.size(), *io_size / 4);
        std::memcpy(data, ids.data(), n * 4);
        *io_size = static_cast<uint32_t>(n * 4);
        return 0;
      }
      if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
        return put(output, io_size, data);
      }
    }
    if (auto p = processes.find(object); p != processes.end()) {
      switch (address.selector) {
        case kAudioProcessPropertyPID:
          if (!p->second.pid) return kAudioHardwareUnknownPropertyError;
          return put(*p->second.pid, io_size, data);
        case kAudioProcessPropertyBundleID:
          if (!p->second.bundle_id) return kAudioHardwareUnknownPropertyError;
          // Each read makes a new CFString and the fake keeps no pointer to it, so whoever reads
          // the property owns the string and has to release it.
          return put(static_cast<CFStringRef>(new CFString{*p->second.bundle_id}), io_size, data);
        case kAudioProcessPropertyIsRunningOutput:
          return put(static_cast<uint32_t>(p->second.running), io_size, data);
      }
    }
    // Only the current output answers with its UID. Device 901 is listed in device_uids but is a
    // bad object until output is set to 901.
    if (auto d = device_uids.find(object); d != device_uids.end() && object == output &&
                                           address.selector == kAudioDevicePropertyDeviceUID) {
      return put(static_cast<CFStringRef>(new CFString{d->second}), io_size, data);
    }
    if (auto t = taps.find(object); t != taps.end() && address.selector == kAudioTapPropertyUID) {
      return put(static_cast<CFStringRef>(tap_has_uid ? new CFString{t->second.uid} : nullptr),
                 io_size, data);
    }
    return kAudioHardwareBadObjectError;
  }

  OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, uint32_t size,
                                      const void* data) override {
    if (OSStatus status = call("AudioObjectSetPropertyData " + selector_text(address.selector))) {
      return status;
    }
    auto t = taps.find(object);
    if (t == taps.end()) return kAudioHardwareBadObjectError;
    // The value is a pointer to a description, so data points at that pointer and size is the
    // pointer's size, not the description's.
    if (address.selector != kAudioTapPropertyDescription || size != sizeof(void*)) {
      return kAudioHardwareUnknownPropertyError;
    }
    t->second.description = **static_cast<const CATapDescription* const*>(data);
    return 0;
  }
  OSStatus AudioObjectAddPropertyListener(AudioObjectID, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc proc,
                                          void* client_data) override {
    // The object isn't kept, and neither adding nor removing a listener goes through call(), so
    // these two leave no trace in calls and can't be made to fail.
    listeners.push_back({address.selector, proc, client_data});
    return 0;
  }
  OSStatus AudioObjectRemovePropertyListener(AudioObjectID,
                                             const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc proc,
                                             void* client_data) override {
    std::erase_if(listeners, [&](const Listener& l) {
      return l.selector == address.selector && l.proc == proc && l.client_data == client_data;
    });
    return 0;
  }
  // Calls the listeners of `selector`, as the layer does on a change.
  void announce(uint32_t selector) {
    // Listeners run on the calling thread while the vector is being walked, so one must not add or
    // remove listeners from inside its callback.
    for (const Listener& l : listeners) {
      if (l.selector != selector) continue;
      const AudioObjectPropertyAddress address{selector};
      l.proc(kAudioObjectSystemObject, 1, &address, l.client_data);
    }
  }

  OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                         AudioObjectID* tap) override {
    if (OSStatus status = call("AudioHardwareCreateProcessTap")) return status;
    *tap = next_id++;
    // The first tap gets id 1000 and UID "tap-1000". A failed creation returns above this, leaving
    // *tap untouched and no id used up.
    taps[*tap] = Tap{description, "tap-" + std::to_string(*tap)};
    return 0;
  }
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) override {
    call("AudioHardwareDestroyProcessTap");
    return taps.erase(tap) ? 0 : kAudioHardwareBadObjectError;
  }
  OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                              AudioObjectID* device) override {
    if (OSStatus status = call("AudioHardwareCreateAggregateDevice")) return status;
    *device = next_id++;
    aggregates[*device] = Aggregate{description};
    return 0;
  }
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) override {
    // The status from call() is dropped: this fails only for a device that doesn't exist, as when
    // it is destroyed twice.
    call("AudioHardwareDestroyAggregateDevice");
    return aggregates.erase(device) ? 0 : kAudioHardwareBadObjectError;
  }
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                     void* client_data, AudioDeviceIOProcID* id) override {
    if (OSStatus status = call("AudioDeviceCreateIOProcID")) return status;
    // at() throws for an unknown device where the stop and destroy calls return an error. The id
    // handed out is the address of the map entry, which std::map keeps in place until the entry is
    // erased.
    Aggregate& a = aggregates.at(device);
    a.proc = proc;
    a.client_data = client_data;
    *id = reinterpret_cast<AudioDeviceIOProcID>(&a);
    return 0;
  }
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID) override {
    call("AudioDeviceDestroyIOProcID");
    auto a = aggregates.find(device);
    if (a == aggregates.end()) return kAudioHardwareBadDeviceError;
    a->second.proc = nullptr;
    return 0;
  }
  OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID) override {
    if (OSStatus status = call("AudioDeviceStart")) return status;
    aggregates.at(device).started = true;
    return 0;
  }
  OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID) override {
    call("AudioDeviceStop");
    auto a = aggregates.find(device);
    if (a == aggregates.end()) return kAudioHardwareBadDeviceError;
    a->second.started = false;
    return 0;
  }

  static std::string selector_text(uint32_t selector) {
    std::string text(4, ' ');
    // The highest byte comes first: shifts of 24, 16, 8 and 0 turn 0x61626364 into "abcd".
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(selector >> (24 - 8 * i));
    return text;
  }

 private:
  OSStatus call(const std::string& name) {
    // Recorded before the failure is looked up, so refused attempts count too.
    calls.push_back(name);
    auto f = failing.find(name);
    return f != failing.end() ? f->second : 0;
  }
  template <class T>
  static OSStatus put(const T& value, uint32_t* io_size, void* data) {
    // Too small a buffer is refused with nothing written. A larger one is fine: a 4-byte value
    // into 8 bytes sets *io_size to 4.
    if (*io_size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, &value, sizeof(T));
    *io_size = sizeof(T);
    return 0;
  }
};

// Running applications by pid.
class FakeAudioWorkspace final : public Workspace {
 public:
  std::map<int32_t, RunningApp> apps;
  std::vector<int32_t> looked_up;
  std::optional<std::string> frontmost_bundle_id() override { return std::nullopt; }
  std::optional<RunningApp> running_application(int32_t pid) override {
    looked_up.push_back(pid);
    auto it = apps.find(pid);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Image> app_icon(const RunningApp& app, uint32_t size) override {
    if (!app.icon) return std::nullopt;
    Image image;
    image.width = image.height = size;
    image.layout = Image::Layout::Rgba;
    image.sample = Image::Sample::U8;
    // Widened before the multiplication, so the product isn't formed in uint32_t. Size 64 gives
    // 16384 bytes.
    image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0x80);
    return image;
  }
};

}  // namespace tunewell::testing
