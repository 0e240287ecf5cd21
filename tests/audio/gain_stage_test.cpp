// The gain stage on hand-made buffer lists: every layout it meets, the
// zero fill, the peak and the counters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/audio_macos/tap_state.hpp"

namespace {

using tunewell::audio::TapState;
using tunewell::audio::volume_tap_ioproc;
using namespace tunewell::core_audio;

// The channel count stands apart from the sample count, so a test can describe zero channels or a
// buffer that ends in the middle of a frame.
struct Buffer {
  uint32_t channels;
  std::vector<float> samples;
};

// Buffer lists over `buffers`; an empty sample vector gives a null pointer.
struct Lists {
  // The lists point into these vectors, and their entries point into the caller's samples, so both
  // must outlive any use of the lists.
  std::vector<AudioBuffer> in, out;
  AudioBufferList in_list, out_list;
  Lists(std::vector<Buffer>& inputs, std::vector<Buffer>& outputs) {
    for (Buffer& b : inputs) in.push_back(raw(b));
    for (Buffer& b : outputs) out.push_back(raw(b));
    // Taken only after every push_back, since a growing vector moves its elements and would leave
    // the list with a dangling pointer.
    in_list = {static_cast<uint32_t>(in.size()), in.data()};
    out_list = {static_cast<uint32_t>(out.size()), out.data()};
  }
  static AudioBuffer raw(Buffer& b) {
    // The size is in bytes, four per float: four stereo samples give 16 bytes, which is two
    // frames.
    return {b.channels, static_cast<uint32_t>(b.samples.size() * 4),
            b.samples.empty() ? nullptr : b.samples.data()};
  }
};

// The output samples are written in place, so callers read the result from the vectors they passed
// in.
OSStatus run(TapState& state, std::vector<Buffer>& inputs, std::vector<Buffer>& outputs) {
  Lists lists(inputs, outputs);
  return volume_tap_ioproc(7, nullptr, &lists.in_list, nullptr, &lists.out_list, nullptr, &state);
}

// No expected result holds this value, so a sample that the call left unwritten shows up as a
// mismatch.
constexpr float kStale = -9.0f;  // what an output held before the call

std::vector<float> stale(std::size_t n) {
  return std::vector<float>(n, kStale);
}

TEST(GainStage, CopiesTheLastInputBufferIntoEveryLayout) {
  struct Case {
    const char* name;
    std::vector<Buffer> in;
    std::vector<Buffer> out;
    // Worked at gain 0.5: stereo {1, 2, 3, 4} is the frames (1, 2) and (3, 4); a mono output takes
    // 1 and 3, giving {0.5, 1.5}. Three output samples hold one whole stereo frame, so the third
    // becomes 0.
    std::vector<std::vector<float>> expected;  // per output buffer
  } cases[] = {
      {"stereo to stereo", {{2, {1, 2, 3, 4}}}, {{2, stale(4)}}, {{0.5f, 1, 1.5f, 2}}},
      {"stereo to mono takes the left channel",
       {{2, {1, 2, 3, 4}}},
       {{1, stale(2)}},
       {{0.5f, 1.5f}}},
      {"stereo to four channels repeats them",
       {{2, {1, 2, 3, 4}}},
       {{4, stale(8)}},
       {{0.5f, 1, 0.5f, 1, 1.5f, 2, 1.5f, 2}}},
      {"mono to stereo", {{1, {2, 4}}}, {{2, stale(4)}}, {{1, 1, 2, 2}}},
      {"three channels to two mixes nothing",
       {{3, {1, 2, 3, 4, 5, 6}}},
       {{2, stale(4)}},
       {{0.5f, 1, 2, 2.5f}}},
      {"a longer output is completed with zeros",
       {{2, {1, 2}}},
       {{2, stale(6)}},
       {{0.5f, 1, 0, 0, 0, 0}}},
      {"a shorter output takes whole frames", {{2, {1, 2, 3, 4}}}, {{2, stale(3)}}, {{0.5f, 1, 0}}},
      {"each output buffer gets the whole input",
       {{2, {1, 2, 3, 4}}},
       {{2, stale(4)}, {1, stale(2)}},
       {{0.5f, 1, 1.5f, 2}, {0.5f, 1.5f}}},
      {"only the last input buffer is read",
       {{2, {100, 100, 100, 100}}, {2, {1, 2, 3, 4}}},
       {{2, stale(4)}},
       {{0.5f, 1, 1.5f, 2}}},
      {"no channels counts as one", {{0, {2, 4}}}, {{0, stale(2)}}, {{1, 2}}},
      {"a null output buffer is skipped", {{2, {1, 2}}}, {{2, {}}, {2, stale(2)}}, {{}, {0.5f, 1}}},
      {"an empty input fills zeros", {}, {{2, stale(4)}}, {{0, 0, 0, 0}}},
      {"a null input fills zeros", {{2, {}}}, {{2, stale(4)}, {2, {}}}, {{0, 0, 0, 0}, {}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps the callback count at one, also where the input is empty
    // or null.
    TapState state(0.5f);
    EXPECT_EQ(run(state, c.in, c.out), 0);
    ASSERT_EQ(c.out.size(), c.expected.size());
    // Exact comparison works because halving these small numbers loses nothing in binary floating
    // point.
    for (std::size_t b = 0; b < c.out.size(); ++b) EXPECT_EQ(c.out[b].samples, c.expected[b]) << b;
    EXPECT_EQ(state.callbacks.load(), 1u);
  }
}

TEST(GainStage, ReportsLayoutsAndTheLargestInputSampleAcrossCalls) {
  TapState state(1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Buffer> in = {{6, {0.25f, -0.75f, nan, 0.5f, 0, 0}}};
  std::vector<Buffer> out = {{2, stale(4)}, {1, stale(2)}};
  run(state, in, out);
  EXPECT_EQ(std::bit_cast<float>(state.peak.load()), 0.75f) << "absolute, NaN left out";
  // The buffer count sits in the upper 16 bits and a channel count in the lower: one buffer of six
  // channels gives 65542.
  EXPECT_EQ(state.in_layout.load(), 1u << 16 | 6);
  // With outputs of two channels and one, the lower half holds the first buffer's 2.
  EXPECT_EQ(state.out_layout.load(), 2u << 16 | 2);

  // A quieter call keeps the peak; an empty one keeps it and its layout is 0.
  std::vector<Buffer> quiet = {{2, {0.1f, -0.2f}}};
  run(state, quiet, out);
  std::vector<Buffer> none;
  run(state, none, out);
  EXPECT_EQ(std::bit_cast<float>(state.peak.load()), 0.75f);
  // The layout is replaced by each call, while the peak and the callback count build up.
  EXPECT_EQ(state.in_layout.load(), 0u);
  EXPECT_EQ(state.callbacks.load(), 3u);

  // One sample is far less than a frame of this many channels, yet it still counts towards the
  // peak.
  std::vector<Buffer> loud = {{0x12345, {-1.5f}}};
  run(state, loud, out);
  EXPECT_EQ(std::bit_cast<float>(state.peak.load()), 1.5f);
  EXPECT_EQ(state.in_layout.load(), 1u << 16 | 0x2345) << "channels masked to 16 bits";
}

TEST(GainStage, ReadsTheGainOnceAndAppliesItExactly) {
  TapState state(0.0f);
  std::vector<Buffer> in = {{2, {0.3f, -0.3f}}};
  std::vector<Buffer> out = {{2, stale(2)}};
  run(state, in, out);
  EXPECT_EQ(out[0].samples, (std::vector<float>{0, -0.0f})) << "muted";
  // The same state and buffers are used again, so the new gain has to reach the very next call and
  // overwrite the muted output.
  state.set_gain(0.9949f);
  run(state, in, out);
  // The expected values come from the same float multiplication, so no tolerance is needed.
  EXPECT_EQ(out[0].samples, (std::vector<float>{0.3f * 0.9949f, -0.3f * 0.9949f}));
}

}  // namespace
