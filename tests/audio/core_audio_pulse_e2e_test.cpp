// The audio layer over a real PulseAudio daemon, without the mixer: process
// objects, the default output device, a tap with an aggregate device whose
// IOProc copies what it gets, and the statuses of calls that cannot work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/pulse_peers.hpp"
#include "platform/linux/core_audio_pulse.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tunewell::core_audio;
using tw::test::Child;
using tw::test::eventually;
using tw::test::PulseServer;
using tw::test::Recorder;

using tw::test::kSineRms;

// What the tests read about one process object, copied out so that it can still be compared after
// the object is gone.
struct Process {
  AudioObjectID id;
  int32_t pid;
  std::string bundle_id;
  bool running;
};

// Reads one property of fixed size. The size passed in is the room in value, so T has to be the
// property's own type. Callers that ignore the status give value a start value first.
template <class T>
OSStatus read(CoreAudio& audio, AudioObjectID object, uint32_t selector, T& value) {
  uint32_t size = sizeof value;
  return audio.AudioObjectGetPropertyData(object, AudioObjectPropertyAddress{selector}, &size,
                                          &value);
}

std::optional<std::string> text(CoreAudio& audio, AudioObjectID object, uint32_t selector) {
  CFStringRef string = nullptr;
  if (read(audio, object, selector, string) != 0 || string == nullptr) return std::nullopt;
  // Copied before the release, because the bytes belong to the string and the caller has to give
  // up its reference.
  std::string out = string->bytes;
  CFRelease(string);
  return out;
}

// Takes two calls, one for the size of the list and one for its ids, then reads each object's
// properties. A failed call also gives an empty list, so an empty result alone doesn't prove that
// the server answered.
std::vector<Process> processes(CoreAudio& audio) {
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyProcessObjectList};
  uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, list, &size) != 0) return {};
  // The size is in bytes and an id takes 4: 12 bytes are 3 ids.
  std::vector<AudioObjectID> ids(size / 4);
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, list, &size, ids.data()) != 0) {
    return {};
  }
  std::vector<Process> out;
  for (AudioObjectID id : ids) {
    // A client may end between the listing and these reads. It then stays in the list with the
    // start values: no bundle id, pid 0, not running.
    Process p{id, 0, text(audio, id, kAudioProcessPropertyBundleID).value_or(""), false};
    read(audio, id, kAudioProcessPropertyPID, p.pid);
    uint32_t running = 0;
    read(audio, id, kAudioProcessPropertyIsRunningOutput, running);
    p.running = running != 0;
    out.push_back(p);
  }
  return out;
}

std::string output_uid(CoreAudio& audio) {
  AudioObjectID device = 0;
  // Any status other than 0 is a failure and gives the empty uid, as does a device without one.
  if (read(audio, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device)) {
    return "";
  }
  return text(audio, device, kAudioDevicePropertyDeviceUID).value_or("");
}

// An IOProc that copies the first input channels into the output and keeps
// the channel counts it saw (an atomic uint32_t: input << 8 | output).
std::atomic<int> copies{0};
OSStatus copy_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                   const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
  ++copies;
  // The client data has to point to an atomic that lives as long as the IOProc can run. Two
  // channels in and one out are stored as 2 * 256 + 1 = 513.
  static_cast<std::atomic<uint32_t>*>(data)->store(in->buffers[0].number_channels << 8 |
                                                   out->buffers[0].number_channels);
  const auto* from = static_cast<const float*>(in->buffers[0].data);
  auto* to = static_cast<float*>(out->buffers[0].data);
  const uint32_t ic = in->buffers[0].number_channels, oc = out->buffers[0].number_channels;
  // Samples are 4-byte floats with the channels interleaved: 4096 bytes in 2 channels are 512
  // frames.
  const uint32_t frames = out->buffers[0].data_byte_size / 4 / oc;
  for (uint32_t f = 0; f < frames; ++f) {
    // The remainder spreads few inputs over more outputs: a mono input feeds both stereo channels.
    // With 2 in and 1 out only the first input is heard. Without input data the output is filled
    // with silence.
    for (uint32_t c = 0; c < oc; ++c) to[f * oc + c] = from ? from[f * ic + c % ic] : 0.0f;
  }
  return 0;
}

// Describes a private device that plays one tap on one output, which is both its master and its
// only subdevice. The uids go into the JSON as they are, so they must not contain quotes or
// backslashes.
tw::json::Value aggregate(const std::string& tap_uid, const std::string& output) {
  return *tw::json::parse(R"({"name":"Orvane volume: test","uid":"so.orvane.tunewell.volume.)" +
                          tap_uid + R"(","master":")" + output +
                          R"(","private":true,"tapautostart":true,"subdevices":[{"uid":")" +
                          output + R"("}],"taps":[{"uid":")" + tap_uid + R"(","drift":true}]})");
}

TEST(PulseAudioLayer, ProcessObjectsAreThePlaybackStreamsOfClients) {
  PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  PulseCoreAudio audio(server.options());
  EXPECT_EQ(output_uid(audio), "out");
  EXPECT_TRUE(processes(audio).empty());

  Child player({"paplay", "--client-name=org.example.Player", server.sine("sine")});
  std::vector<Process> seen;
  // A stream can be listed before it plays, so this waits for both. The check for an empty list
  // has to come first, as it protects seen[0].
  ASSERT_TRUE(eventually([&] { return !(seen = processes(audio)).empty() && seen[0].running; }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pid, player.pid());
  EXPECT_EQ(seen[0].bundle_id, "org.example.Player");
  EXPECT_TRUE(seen[0].running);
  const AudioObjectID id = seen[0].id;
  EXPECT_EQ(processes(audio).at(0).id, id) << "an object keeps its id while it lives";

  player.stop();
  EXPECT_TRUE(eventually([&] { return processes(audio).empty(); }));
  int32_t pid = 0;
  // The id of an ended object must answer as unknown and not lead to some other object.
  EXPECT_EQ(read(audio, id, kAudioProcessPropertyPID, pid), kAudioHardwareBadObjectError);
}

// Goes through the whole life of a tap: create it, play it through an aggregate device, stop, and
// take everything down in reverse order. The output differs from the player's own, so that the
// recorders can tell the direct sound from the copied one.
TEST(PulseAudioLayer, AnAggregateTakesTheStreamsOnceItPlaysAndGivesThemBack) {
  PulseServer server(
      {"load-module module-null-sink sink_name=mono channels=1 rate=48000"
       " sink_properties=device.description=Mono"});
  ASSERT_TRUE(server.ok()) << server.error();
  PulseCoreAudio audio(server.options());
  Child player({"paplay", "--client-name=player", server.sine("sine")});
  std::vector<Process> seen;
  ASSERT_TRUE(eventually([&] { return !(seen = processes(audio)).empty(); }));

  auto description = CATapDescription::initStereoMixdownOfProcesses({seen[0].id});
  description.name = "Orvane volume: Player";
  description.is_private = true;
  description.mute_behavior = CATapMuted;
  AudioObjectID tap = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
  const std::string tap_uid = text(audio, tap, kAudioTapPropertyUID).value_or("");
  // The uid holds this process's pid and a count that starts at 1. It is also the name of the sink
  // the streams move to, which is how sinks_of() can show the move below.
  EXPECT_EQ(tap_uid, "tunewell_volume." + std::to_string(getpid()) + ".1");
  EXPECT_EQ(server.sinks_of("player"), std::vector<std::string>{"out"})
      << "a tap alone takes nothing away";

  // The aggregate device plays the tap on the mono output: 2 channels in, 1 out.
  Recorder out("out.monitor");
  Recorder mono("mono.monitor");
  AudioObjectID device = 0;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate(tap_uid, "mono"), &device), 0);
  std::atomic<uint32_t> layouts{0};
  AudioDeviceIOProcID proc = nullptr;
  // The address of layouts is handed over as the IOProc's client data, so layouts must stay alive
  // until the device has stopped.
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, copy_proc, &layouts, &proc), 0);
  EXPECT_EQ(audio.AudioDeviceCreateIOProcID(device, copy_proc, &layouts, &proc),
            kAudioHardwareIllegalOperationError)
      << "one IOProc per device";
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  // Checked without waiting: the streams have to be moved by the time the start returns.
  EXPECT_EQ(server.sinks_of("player"), std::vector<std::string>{tap_uid});
  EXPECT_TRUE(eventually([&] { return out.level(200ms) < 1e-4; })) << "taken away";
  // The sound passes through the tap and the IOProc, and has to arrive within 2 % of the sine's
  // own level. The longer limit gives the streams time to settle.
  EXPECT_TRUE(eventually([&] { return std::abs(mono.level(200ms) / kSineRms - 1) < 0.02; }, 8s));
  EXPECT_EQ(layouts.load(), 2u << 8 | 1);
  EXPECT_EQ(server.sink_descriptions(),
            (std::vector<std::string>{"Out", "Mono", "Orvane volume: Player"}));

  // Stopped, the streams are back on their output and the IOProc is not
  // called again.
  ASSERT_EQ(audio.AudioDeviceStop(device, proc), 0);
  EXPECT_EQ(server.sinks_of("player"), std::vector<std::string>{"out"});
  // Read after the stop has returned: from then on the count must stand still, which also means
  // that the client data is no longer used.
  const int calls = copies;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(copies, calls);
  EXPECT_EQ(audio.AudioDeviceDestroyIOProcID(device, proc), 0);
  EXPECT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), 0);
  ASSERT_EQ(audio.AudioHardwareDestroyProcessTap(tap), 0);
  EXPECT_EQ(server.sink_descriptions(), (std::vector<std::string>{"Out", "Mono"}));
  EXPECT_TRUE(eventually([&] { return std::abs(out.level(200ms) / kSineRms - 1) < 0.02; }, 8s));
}

// Each call has one thing wrong with it, as far as possible, so that the status shows which check
// refused it.
TEST(PulseAudioLayer, CallsThatCannotWorkAnswerTheirStatus) {
  PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  PulseCoreAudio audio(server.options());
  Child player({"paplay", server.sine("sine")});
  std::vector<Process> seen;
  ASSERT_TRUE(eventually([&] { return !(seen = processes(audio)).empty(); }));

  int32_t pid = 0;
  EXPECT_EQ(read(audio, 4242, kAudioProcessPropertyPID, pid), kAudioHardwareBadObjectError);
  AudioObjectID made = 0;
  // The mute behaviour is left at its default and the process is unknown too. The status shows
  // that the mute behaviour is checked first; the next try mutes and gets as far as the process.
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(
                CATapDescription::initStereoMixdownOfProcesses({4242}), &made),
            kAudioHardwareUnsupportedOperationError)
      << "only muting taps";
  auto description = CATapDescription::initStereoMixdownOfProcesses({4242});
  description.mute_behavior = CATapMuted;
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(description, &made), kAudioHardwareBadObjectError);
  EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice(tw::json::Value::object(), &made),
            kAudioHardwareIllegalOperationError);
  // An unknown tap on an existing output is a bad object. Further down, an existing tap on an
  // unknown output is a bad device.
  EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate("no-such-tap", "out"), &made),
            kAudioHardwareBadObjectError);
  description.processes = {seen[0].id};
  AudioObjectID tap = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
  const std::string tap_uid = *text(audio, tap, kAudioTapPropertyUID);
  EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate(tap_uid, "gone"), &made),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(audio.AudioDeviceStart(4242, nullptr), kAudioHardwareBadDeviceError);

  // The server ends: once the layer has seen its connection go, every call
  // answers that it is not running.
  server.stop_daemon();
  uint32_t size = 0;
  // The layer notices the lost connection some time after the daemon has ended, so the first calls
  // may still answer otherwise.
  EXPECT_TRUE(eventually([&] {
    return audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject,
                                                {kAudioHardwarePropertyProcessObjectList},
                                                &size) == kAudioHardwareNotRunningError;
  }));
  EXPECT_EQ(output_uid(audio), "");
  EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError)
      << "its objects went with the connection";
}

// A tap played on the output, as the mixer makes one; answers the tap.
AudioObjectID play_tap(PulseCoreAudio& audio, AudioObjectID process) {
  auto description = CATapDescription::initWithProcesses({process}, "out", 0);
  description.name = "Orvane volume: player";
  description.mute_behavior = CATapMuted;
  AudioObjectID tap = 0, device = 0;
  AudioDeviceIOProcID proc = nullptr;
  // Static because the IOProc keeps writing to it after this function has returned.
  static std::atomic<uint32_t> layouts{0};
  // The steps run from left to right and stop at the first failure. Each needs what the one before
  // filled in: the tap's uid, then the device, then the IOProc.
  if (audio.AudioHardwareCreateProcessTap(description, &tap) != 0 ||
      audio.AudioHardwareCreateAggregateDevice(
          aggregate(text(audio, tap, kAudioTapPropertyUID).value_or(""), "out"), &device) != 0 ||
      audio.AudioDeviceCreateIOProcID(device, copy_proc, &layouts, &proc) != 0 ||
      audio.AudioDeviceStart(device, proc) != 0) {
    return 0;
  }
  return tap;
}

// Closing a pipe stands in for the end of this process, which in truth lives on. That way the test
// can still look at the server after the guard has cleaned up.
TEST(PulseAudioLayer, TheGuardRemovesTheTapsOfAnEndedProcess) {
  PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  Child player({"paplay", "--client-name=player", server.sine("sine")});
  PulseCoreAudio audio(server.options());
  std::vector<Process> seen;
  ASSERT_TRUE(eventually([&] { return !(seen = processes(audio)).empty(); }));
  ASSERT_NE(play_tap(audio, seen[0].id), 0u);
  ASSERT_EQ(server.sink_descriptions().size(), 2u);

  // The guard of this process waits until its pipe (here its standard
  // input) ends.
  int fds[2];
  // The guard must not inherit the writing end. If it held a copy, its own input would never end
  // and it would wait for ever.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The arguments are the pid whose taps to remove, the descriptor to wait on (0, its standard
  // input) and the server's address.
  Child guard({TUNEWELL, "--guard-volume-taps", std::to_string(getpid()), "0", server.address()},
              -1, nullptr, fds[0]);
  close(fds[0]);
  // Long enough to show that the guard does nothing while the pipe is open: it still runs, and
  // both the output and the tap's sink are there.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(guard.running());
  EXPECT_EQ(server.sink_descriptions().size(), 2u);
  EXPECT_TRUE(eventually(
      [&] {
        return tw::test::run_output({"ps", "-o", "comm=", "-p", std::to_string(guard.pid())}) ==
               "orvane-volume\n";
      },
      30s))
      << "a kill by the app's name leaves it";
  // Closes the last writing end, so the guard reads the end of its input and starts to remove the
  // taps.
  close(fds[1]);
  EXPECT_TRUE(eventually([&] { return !guard.running(); }));
  EXPECT_EQ(server.sink_descriptions(), std::vector<std::string>{"Out"});
  EXPECT_EQ(server.sinks_of("player"), std::vector<std::string>{"out"});
}

// `tunewell --remove-volume-taps` by hand: the taps of an ended process go,
// the sound comes back, and the program ends without starting the app.
TEST(PulseAudioLayer, RemovingTapsByHandPutsTheSoundBackAndEnds) {
  PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  Child player({"paplay", "--client-name=player", server.sine("sine")});
  // A process that has ended, and a tap sink of its that holds the player.
  Child ended({"true"});
  const pid_t gone = ended.pid();
  ASSERT_TRUE(ended.end_with(0));
  // Follows the naming of real taps, with the pid of a process that has ended. The program can
  // tell from the name alone that the sink was left behind.
  const std::string sink = "tunewell_volume." + std::to_string(gone) + ".1";
  ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=" + sink}));
  std::string input;
  ASSERT_TRUE(eventually([&] {
    auto listed = server.pactl({"list", "short", "sink-inputs"});
    // The fields of the short list are separated by tabs and the stream's index comes first:
    // "7\t..." gives "7". If nothing is listed yet, the result is empty and the wait goes on.
    input = listed ? listed->substr(0, listed->find('\t')) : "";
    return !input.empty();
  }));
  // PipeWire's session manager may still link the new stream after a move:
  // moved again until it stays.
  Recorder out("out.monitor");
  ASSERT_TRUE(eventually([&] {
    if (server.sinks_of("player") != std::vector<std::string>{sink}) {
      (void)server.pactl({"move-sink-input", input, sink});
    }
    // Both have to hold: the stream is listed on the left sink, and the real output has gone
    // quiet.
    return server.sinks_of("player") == std::vector<std::string>{sink} &&
           out.level(200ms) < 1e-4;
  })) << "silent on the left tap";

  auto said = tw::test::run_output({TUNEWELL, "--remove-volume-taps"});
  ASSERT_TRUE(said) << "it ends, with status 0";
  // Only the end of the output is compared, as other lines come before the count. The second run
  // below has nothing to remove, and there the count is the whole output.
  EXPECT_TRUE(said->ends_with("\ntunewell: removed 1 volume tap left behind\n")) << *said;
  EXPECT_EQ(server.sink_descriptions(), std::vector<std::string>{"Out"});
  EXPECT_EQ(server.sinks_of("player"), std::vector<std::string>{"out"});
  EXPECT_TRUE(eventually([&] { return std::abs(out.level(200ms) / kSineRms - 1) < 0.02; }, 8s));
  EXPECT_EQ(tw::test::run_output({TUNEWELL, "--remove-volume-taps"}),
            "tunewell: removed 0 volume taps left behind\n")
      << "nothing left: nothing to say but that";
}

// A layer can be made without a server to connect to. The failure shows as a status at the first
// call, the same one as after a lost connection.
TEST(PulseAudioLayer, NoServerIsNotRunning) {
  PulseOptions nowhere;
  nowhere.server = "unix:/nonexistent/pulse/native";
  PulseCoreAudio audio(nowhere);
  uint32_t size = 0;
  EXPECT_EQ(audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject,
                                                 {kAudioHardwarePropertyProcessObjectList}, &size),
            kAudioHardwareNotRunningError);
}

}  // namespace
