// The test client of Kestrine's test function: a silent MPRIS player with a
// fixed desktop entry id. Prints "setup_done" once its name is on the bus
// and runs until SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Answers a fixed set of MPRIS properties and methods from constant data, so a caller sees a
// player that is playing and accepts commands without changing state. The two vtables route each
// bus request to a small callback, and main registers them, claims a name, announces readiness and
// then serves requests on one thread until a signal sets the stop flag.
constexpr const char* kDesktopEntry = "so.orvane.kestrine.testclient";

int get_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
             sd_bus_error*) {
  // Copied into a std::string so that == compares the characters rather than the pointers. A
  // property with no case here reads as an empty string.
  std::string p = property;
  const char* value = p == "Identity"         ? "Kestrine test client"
                      : p == "DesktopEntry"   ? kDesktopEntry
                      : p == "PlaybackStatus" ? "Playing"
                                              : "";
  return sd_bus_message_append(reply, "s", value);
}

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  // The 2 is the number of dictionary entries; each then gives its key, the type of its variant
  // and the value.
  return sd_bus_message_append(reply, "a{sv}", 2, "mpris:trackid", "o", "/kestrine/test",
                               "xesam:title", "s", "Kestrine test");
}

int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  // "x" takes 64 bits from the variable arguments, so the zero needs the explicit type; a bare 0
  // would be passed as an int.
  return sd_bus_message_append(reply, "x", int64_t{0});
}

int get_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "d", 1.0);
}

int no_op(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// sd-bus keeps a pointer to the table, so it has to outlive the registration; being static, it
// does.
const sd_bus_vtable kRoot[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Raise", "", "", no_op, 0),
    SD_BUS_METHOD("Quit", "", "", no_op, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kPlayer[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
    SD_BUS_PROPERTY("Rate", "d", get_rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPlay", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Play", "", "", no_op, 0),
    SD_BUS_METHOD("Pause", "", "", no_op, 0),
    SD_BUS_METHOD("PlayPause", "", "", no_op, 0),
    SD_BUS_METHOD("Stop", "", "", no_op, 0),
    SD_BUS_METHOD("Next", "", "", no_op, 0),
    SD_BUS_METHOD("Previous", "", "", no_op, 0),
    SD_BUS_VTABLE_END,
};

// The handler does nothing but set this flag, which is of a type that a signal handler may write.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
  g_stop = 1;
}

}  // namespace

int main() {
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "kestrine-test-client: no session bus\n");
    return 1;
  }
  const char* path = "/org/mpris/MediaPlayer2";
  // The objects are registered before the name is requested, so a client that sees the name appear
  // already finds the interfaces behind it.
  sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2", kRoot, nullptr);
  sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2.Player", kPlayer, nullptr);
  std::string name = "org.mpris.MediaPlayer2.kestrine_testclient";
  if (sd_bus_request_name(bus, name.c_str(), 0) < 0) {
    // If the plain name is taken, the process id makes a second one: process 4321 asks for a name
    // ending in ".instance4321".
    name += ".instance" + std::to_string(getpid());
    if (sd_bus_request_name(bus, name.c_str(), 0) < 0) {
      std::fprintf(stderr, "kestrine-test-client: cannot own %s\n", name.c_str());
      return 1;
    }
  }
  std::printf("setup_done\n");
  // Stdout is fully buffered when it is a pipe, so without the flush a waiting parent would not
  // see the line.
  std::fflush(stdout);
  while (!g_stop) {
    // Drained until nothing is left, because messages that are already read and queued would not
    // wake poll.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    // The timeout bounds the wait when a signal lands between the check of g_stop and this call:
    // the flag is seen at most about 200 ms later.
    poll(&fd, 1, 200);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
