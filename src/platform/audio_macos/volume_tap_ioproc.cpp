// REAL-TIME CODE: runs on the audio device's IO thread, called under the
// PulseAudio main loop's lock. Takes no lock of its own; no allocation, no
// logging, no system calls; only this tap's atomics.
#include <algorithm>
#include <cstring>

#include "platform/audio_macos/tap_state.hpp"

namespace tunewell::audio {

using core_audio::AudioBuffer;
using core_audio::AudioBufferList;

namespace {

// The largest |sample| as f32 bits; NaNs are skipped. Non-negative floats
// order like their bit patterns, and with the sign cleared every pattern
// fits in an int32, so this is plain integer work: four independent
// accumulators of eight lanes, then the rest one by one.
using Lanes = int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline uint32_t peak_bits(const float* samples, std::size_t n) {
  constexpr int32_t kInfinity = 0x7f800000;
  // Adding a scalar to a zero vector copies it into all eight lanes; this mask clears the sign
  // bit, so -0.5 and 0.5 compare equal.
  const Lanes magnitude = Lanes{} + 0x7fffffff;
  const Lanes infinity = Lanes{} + kInfinity;
  Lanes peak[4] = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      Lanes bits;
      // memcpy reads the floats as integers without breaking aliasing rules and without asking for
      // 32-byte alignment of `samples`.
      std::memcpy(&bits, samples + i + 8 * k, sizeof bits);
      bits &= magnitude;
      // The comparison and the choice work lane by lane. Patterns strictly above infinity's are
      // NaNs and become 0, while infinity itself stays and can be the peak.
      bits = bits > infinity ? 0 : bits;
      peak[k] = bits > peak[k] ? bits : peak[k];
    }
  }
  Lanes all = peak[0] > peak[1] ? peak[0] : peak[1];
  const Lanes other = peak[2] > peak[3] ? peak[2] : peak[3];
  all = all > other ? all : other;
  int32_t best = 0;
  for (int lane = 0; lane < 8; ++lane) best = all[lane] > best ? all[lane] : best;
  // Takes what the blocks of 32 left over: with n = 70 the vector loop covers 64 samples and this
  // one the last 6.
  for (; i < n; ++i) {
    int32_t bits;
    std::memcpy(&bits, samples + i, sizeof bits);
    bits &= 0x7fffffff;
    bits = bits > kInfinity ? 0 : bits;
    best = bits > best ? bits : best;
  }
  return static_cast<uint32_t>(best);
}

// Raises `peak` to `bits` unless it is already as high. A failed exchange reloads `seen`, so if
// volume_watch_cycle resets the peak to 0 in between, the loop tries again and the value counts
// towards the new period.
void merge_peak(std::atomic<uint32_t>& peak, uint32_t bits) {
  uint32_t seen = peak.load(std::memory_order_relaxed);
  while (bits > seen && !peak.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// out[f * oc + c] = in[f * ic + c % ic] * gain for `frames` frames.
[[gnu::always_inline]] inline void copy_scaled(const float* __restrict in, std::size_t ic,
                                               float* __restrict out, std::size_t oc,
                                               std::size_t frames, float gain) {
  if (oc == ic) {
    const std::size_t n = frames * oc;
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * gain;
  } else if (oc == 1) {
    // A mono output gets the first channel of each input frame, not a mix of them.
    for (std::size_t f = 0; f < frames; ++f) out[f] = in[f * ic] * gain;
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = in + f * ic;
      float* to = out + f * oc;
      // A wrapping counter stands in for `c % ic`, sparing a division per sample. With ic = 2 and
      // oc = 6 it reads channels 0, 1, 0, 1, 0, 1; with ic = 6 and oc = 2 it reads 0 and 1 and
      // drops the rest.
      std::size_t from = 0;
      for (std::size_t c = 0; c < oc; ++c) {
        to[c] = frame[from] * gain;
        if (++from == ic) from = 0;
      }
    }
  }
}

// The two loops built for AVX-512, AVX2 and the baseline; the set is chosen
// once when the program loads, never on the IO thread.
struct Kernels {
  uint32_t (*peak_bits)(const float*, std::size_t);
  void (*copy_scaled)(const float*, std::size_t, float*, std::size_t, std::size_t, float);
};

// The shared bodies are always_inline, so each wrapper compiles its own copy with the instruction
// set of its target attribute. An ordinary call would run code built for the baseline.
#define TW_KERNELS(name, attribute)                                                              \
  attribute uint32_t peak_bits_##name(const float* samples, std::size_t n) {                     \
    return peak_bits(samples, n);                                                                \
  }                                                                                              \
  attribute void copy_scaled_##name(const float* in, std::size_t ic, float* out, std::size_t oc, \
                                    std::size_t frames, float gain) {                            \
    copy_scaled(in, ic, out, oc, frames, gain);                                                  \
  }
TW_KERNELS(avx512, [[gnu::target("avx512f")]])
TW_KERNELS(avx2, [[gnu::target("avx2")]])
TW_KERNELS(baseline, )
#undef TW_KERNELS

Kernels pick_kernels() {
  __builtin_cpu_init();
  // The widest set is tested first, because a CPU with AVX-512 also reports AVX2.
  if (__builtin_cpu_supports("avx512f")) return {peak_bits_avx512, copy_scaled_avx512};
  if (__builtin_cpu_supports("avx2")) return {peak_bits_avx2, copy_scaled_avx2};
  return {peak_bits_baseline, copy_scaled_baseline};
}

const Kernels kernels = pick_kernels();

void zero(AudioBuffer& buffer, std::size_t from_sample) {
  const std::size_t samples = buffer.data_byte_size / 4;
  // `from_sample` counts floats, not bytes. The test also keeps the unsigned subtraction below
  // from wrapping when the start is at or past the end.
  if (from_sample < samples) {
    std::memset(static_cast<float*>(buffer.data) + from_sample, 0,
                (samples - from_sample) * sizeof(float));
  }
}

}  // namespace

// Packs the buffer count into the high half and the first buffer's channel count into the low
// half: one stereo buffer gives 0x00010002. A missing or empty list gives 0.
uint32_t layout_word(const AudioBufferList* list) {
  if (list == nullptr || list->number_buffers == 0) return 0;
  return list->number_buffers << 16 | (list->buffers[0].number_channels & 0xffff);
}

core_audio::OSStatus volume_tap_ioproc(core_audio::AudioObjectID, const core_audio::AudioTimeStamp*,
                                       const AudioBufferList* input,
                                       const core_audio::AudioTimeStamp*, AudioBufferList* output,
                                       const core_audio::AudioTimeStamp*, void* client_data) {
  TapState& state = *static_cast<TapState*>(client_data);
  // Read once, so that one callback uses the same gain for its whole output.
  const float gain = state.gain();
  state.callbacks.fetch_add(1, std::memory_order_relaxed);
  state.in_layout.store(layout_word(input), std::memory_order_relaxed);
  state.out_layout.store(layout_word(output), std::memory_order_relaxed);
  const uint32_t outputs = output != nullptr ? output->number_buffers : 0;

  const AudioBuffer* source = input != nullptr && input->number_buffers > 0
                                  ? &input->buffers[input->number_buffers - 1]
                                  : nullptr;
  if (source == nullptr || source->data == nullptr) {
    // Without input the outputs are cleared, so that they do not play whatever the buffers held
    // before.
    for (uint32_t b = 0; b < outputs; ++b) {
      if (output->buffers[b].data != nullptr) zero(output->buffers[b], 0);
    }
    return 0;
  }

  const auto* in = static_cast<const float*>(source->data);
  const std::size_t n = source->data_byte_size / 4;
  // Measured before the gain is applied, so a muted app still shows its input peak.
  merge_peak(state.peak, kernels.peak_bits(in, n));

  const std::size_t ic = source->number_channels > 0 ? source->number_channels : 1;
  for (uint32_t b = 0; b < outputs; ++b) {
    AudioBuffer& target = output->buffers[b];
    if (target.data == nullptr) continue;
    const std::size_t oc = target.number_channels > 0 ? target.number_channels : 1;
    const std::size_t m = target.data_byte_size / 4;
    // Only frames that both sides hold in full are copied. With 960 stereo input samples and room
    // for 1024, min(512, 480) gives 480 frames, and the zero call below silences samples 960 to
    // 1023.
    const std::size_t frames = std::min(m / oc, n / ic);
    kernels.copy_scaled(in, ic, static_cast<float*>(target.data), oc, frames, gain);
    zero(target, frames * oc);
  }
  return 0;
}

}  // namespace tunewell::audio
