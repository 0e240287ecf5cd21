// One app's volume tap: the record the mixer keeps under the AudioState lock
// (`VolumeTap`) and the part the device's IO thread touches (`TapState`).
//
// Real-time rule: `volume_tap_ioproc` runs on the IO thread. It reads only
// its own TapState, through relaxed atomics; it takes no lock of its own,
// allocates nothing, logs nothing and makes no system call. It is called
// with the PulseAudio main loop's lock held (the audio layer runs every
// stream callback under it), so every audio-layer call waits while it runs,
// and it must not call into the audio layer. The writers of `gain` and the
// reporter that takes `callbacks` and `peak` hold the AudioState lock, which
// the IO thread never takes. A TapState is freed only after its IOProc has
// been stopped and unregistered.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/core_audio.hpp"

namespace tunewell::audio {

struct TapState {
  explicit TapState(float initial_gain) : gain_bits(std::bit_cast<uint32_t>(initial_gain)) {}

  float gain() const { return std::bit_cast<float>(gain_bits.load(std::memory_order_relaxed)); }
  void set_gain(float gain) {
    gain_bits.store(std::bit_cast<uint32_t>(gain), std::memory_order_relaxed);
  }

  std::atomic<uint64_t> callbacks{0};  // IO cycles since the last report
  std::atomic<uint32_t> gain_bits;     // the f32 gain's bit pattern
  std::atomic<uint32_t> peak{0};       // largest |input sample| since the last report, as bits
  std::atomic<uint32_t> in_layout{0};  // layout words of the latest cycle
  std::atomic<uint32_t> out_layout{0};
};

struct VolumeTap {
  std::vector<uint32_t> process_ids;    // ascending
  std::vector<std::string> bundle_ids;  // the app key first, then ascending
  std::string output_uid;
  std::unique_ptr<TapState> state;  // the IOProc's client data; never moves while the tap lives
  core_audio::AudioObjectID tap_id = core_audio::kAudioObjectUnknown;
  core_audio::AudioObjectID aggregate_id = core_audio::kAudioObjectUnknown;
  core_audio::AudioDeviceIOProcID io_proc_id = nullptr;
};

// The number of buffers << 16 | the first buffer's channel count (16 bits);
// 0 for a missing or empty list.
uint32_t layout_word(const core_audio::AudioBufferList* list);

// "{buffers}x{channels}ch" of a layout word.
std::string layout_text(uint32_t word);

// The gain stage. Copies the last input buffer into every output buffer
// times the gain, wrapping the input channels over the output channels and
// filling what the input does not cover with zeros; merges the input's peak
// into the tap's. Answers 0. IO thread only.
core_audio::OSStatus volume_tap_ioproc(core_audio::AudioObjectID device,
                                       const core_audio::AudioTimeStamp* now,
                                       const core_audio::AudioBufferList* input,
                                       const core_audio::AudioTimeStamp* input_time,
                                       core_audio::AudioBufferList* output,
                                       const core_audio::AudioTimeStamp* output_time,
                                       void* client_data);

}  // namespace tunewell::audio
